/*
 * Builds the error texts from a fixed prefix and the stored message, and offers them in UTF-8
 * through `what()`.
 */
#include "core/utils/errors.h"

namespace tirvo {

const char *Error::what() const noexcept
{
    // The bytes are kept in the object, so the pointer outlives this call. Building them can
    // throw, and an exception leaving a noexcept function would end the program.
    try {
        m_what = text().toUtf8();
    } catch (...) {
        return "error";
    }
    return m_what.constData();
}

ArgumentError::ArgumentError(QString message) : m_message(std::move(message)) { }

QString ArgumentError::text() const
{
    return QStringLiteral("Invalid argument(s): ") + m_message;
}

StateError::StateError(QString message) : m_message(std::move(message)) { }

QString StateError::text() const
{
    return QStringLiteral("StateError: ") + m_message;
}

FormatError::FormatError(QString message) : m_message(std::move(message)) { }

QString FormatError::text() const
{
    return QStringLiteral("FormatException: ") + m_message;
}

MalformedReplyError::MalformedReplyError(QString message) : m_message(std::move(message)) { }

QString MalformedReplyError::text() const
{
    return QStringLiteral("Malformed reply: ") + m_message;
}

// Lengths count UTF-16 units and the ellipsis comes on top: 100 units at the default limit give 64
// plus one.
QString elideForMessage(QStringView text, qsizetype maxChars)
{
    if (text.size() <= maxChars)
        return text.toString();
    qsizetype cut = maxChars;
    if (cut > 0 && text.at(cut - 1).isHighSurrogate())
        --cut; // never split a surrogate pair
    return text.left(cut).toString() + QStringLiteral("…");
}

} // namespace tirvo
