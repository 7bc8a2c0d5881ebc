#include "core/utils/line_splitter.h"

#include "core/utils/errors.h"

namespace tirvo {

QList<QByteArray> LineSplitter::feed(const QByteArray &bytes)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n' && m_afterCarriageReturn && i == start && m_partial.isEmpty()) {
            // The LF of a CR LF whose CR ended the previous line.
            m_afterCarriageReturn = false;
            start = i + 1;
            continue;
        }
        m_afterCarriageReturn = false;
        if (c != '\n' && c != '\r')
            continue;
        m_partial.append(bytes.constData() + start, i - start);
        if (m_partial.size() > m_maxLineBytes)
            throw FormatError(QStringLiteral("a line of the stream is longer than %1 bytes").arg(m_maxLineBytes));
        lines.append(std::exchange(m_partial, {}));
        if (c == '\r') {
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
            else if (i + 1 == bytes.size())
                m_afterCarriageReturn = true;
        }
        start = i + 1;
    }
    m_partial.append(bytes.constData() + start, bytes.size() - start);
    if (m_partial.size() > m_maxLineBytes)
        throw FormatError(QStringLiteral("a line of the stream is longer than %1 bytes").arg(m_maxLineBytes));
    return lines;
}

QList<QByteArray> LineSplitter::finish()
{
    m_afterCarriageReturn = false;
    if (m_partial.isEmpty())
        return {};
    return {std::exchange(m_partial, {})};
}

} // namespace tirvo
