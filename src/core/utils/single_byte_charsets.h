#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>
#include <string_view>

namespace tirvo {

// The single-byte Cyrillic sets a server's replies may name (windows-1251, KOI8-R, KOI8-U,
// ISO-8859-5, IBM866, with their IANA aliases), for a Qt whose converters do not know them.
// `name` in lower case.
bool isKnownSingleByteCharset(std::string_view name);
// The text of `bytes` in the set `name`; nothing for a set not known here, or for a byte the
// set leaves undefined.
std::optional<QString> decodeSingleByte(std::string_view name, QByteArrayView bytes);

} // namespace tirvo
