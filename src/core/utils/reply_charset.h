#pragma once

#include <QByteArray>

#include <optional>
#include <string>

namespace tirvo {

// The body of a backend reply as UTF-8 text, read by the charset its Content-Type names:
// "application/json" without a charset is UTF-8; a charset naming a character set the
// platform's converters know (UTF-8, US-ASCII, ISO-8859-1 and their registered aliases, and
// through ICU the legacy sets such as windows-1251 and KOI8-R) is read in that set; everything
// else is ISO-8859-1. Nothing when the bytes are not valid in the chosen set.
std::optional<std::string> replyTextAsUtf8(const QByteArray &contentType, const QByteArray &body);

} // namespace tirvo
