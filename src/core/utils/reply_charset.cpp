#include "core/utils/reply_charset.h"

#include "core/utils/single_byte_charsets.h"

#include <QList>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <string_view>

namespace tirvo {

namespace {

enum class Charset { Utf8, Ascii, Latin1, Named };

// The IANA names and aliases the client recognises, lower case.
constexpr std::array<std::string_view, 5> kUtf8Names{
        "utf-8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8"};
constexpr std::array<std::string_view, 10> kAsciiNames{
        "us-ascii", "ascii",  "ansi_x3.4-1968", "cp367", "csascii",
        "ibm367",   "iso-ir-6", "iso646-us",    "iso_646.irv:1991", "us"};
constexpr std::array<std::string_view, 10> kLatin1Names{
        "iso-8859-1", "iso8859-1", "iso_8859-1", "iso_8859-1:1987", "iso-ir-100",
        "latin1",     "l1",        "ibm819",     "cp819",           "csisolatin1"};

template<std::size_t N>
bool listed(const std::array<std::string_view, N> &names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The charset of the Content-Type; for Charset::Named, `name` holds the parameter's value.
Charset charsetOf(const QByteArray &contentType, QByteArray *outName)
{
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mediaType = parts.value(0).trimmed().toLower();
    std::optional<QByteArray> charset;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const qsizetype eq = parts[i].indexOf('=');
        if (eq < 0 || parts[i].left(eq).trimmed().toLower() != "charset")
            continue;
        QByteArray value = parts[i].mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        charset = value.toLower();
        break;
    }
    if (!charset)
        return mediaType == "application/json" ? Charset::Utf8 : Charset::Latin1;
    const std::string_view name(charset->constData(), std::size_t(charset->size()));
    if (listed(kUtf8Names, name) || name == "utf8")
        return Charset::Utf8;
    if (listed(kAsciiNames, name))
        return Charset::Ascii;
    if (listed(kLatin1Names, name))
        return Charset::Latin1;
    // Any other set the converters know by this name (a name with bytes no charset name has
    // is nobody's); unknown names fall back to ISO-8859-1.
    const bool plausible = std::all_of(charset->begin(), charset->end(), [](char c) { return c > 0x20 && c < 0x7F; });
    // The Cyrillic single-byte sets also where the converters do not know them (Qt for
    // Windows has no ICU).
    if (plausible && (QStringDecoder(charset->constData()).isValid() || isKnownSingleByteCharset(name))) {
        *outName = *charset;
        return Charset::Named;
    }
    return Charset::Latin1;
}

// Whether `bytes` are well-formed UTF-8 (RFC 3629: no overlong form, no surrogate, nothing
// above U+10FFFF, no sequence cut short), read in place: a large reply is never held a
// second time as UTF-16 just to be checked.
bool wellFormedUtf8(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const uchar *>(bytes.data());
    const uchar *const end = p + bytes.size();
    while (p < end) {
        const uchar lead = *p++;
        if (lead < 0x80)
            continue;
        int more = 0;
        uchar low = 0x80, high = 0xBF; // the allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            if (lead == 0xE0)
                low = 0xA0; // overlong
            else if (lead == 0xED)
                high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            if (lead == 0xF0)
                low = 0x90; // overlong
            else if (lead == 0xF4)
                high = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        if (end - p < more || *p < low || *p > high)
            return false;
        for (int k = 1; k < more; ++k) {
            if ((p[k] & 0xC0) != 0x80)
                return false;
        }
        p += more;
    }
    return true;
}

} // namespace

std::optional<std::string> replyTextAsUtf8(const QByteArray &contentType, const QByteArray &body)
{
    QByteArray name;
    switch (charsetOf(contentType, &name)) {
    case Charset::Utf8:
        if (!wellFormedUtf8(body))
            return std::nullopt;
        return body.toStdString();
    case Charset::Ascii:
        if (std::any_of(body.begin(), body.end(), [](char c) { return (unsigned char)c > 0x7F; }))
            return std::nullopt;
        return body.toStdString();
    case Charset::Named: {
        QStringDecoder decoder(name.constData(), QStringDecoder::Flag::Stateless);
        if (!decoder.isValid()) {
            const auto text = decodeSingleByte(std::string_view(name.constData(), std::size_t(name.size())), body);
            return text ? std::optional(text->toStdString()) : std::nullopt;
        }
        const QString text = decoder.decode(body);
        if (decoder.hasError())
            return std::nullopt;
        return text.toStdString();
    }
    case Charset::Latin1:
        break;
    }
    return QString::fromLatin1(body).toUtf8().toStdString();
}

} // namespace tirvo
