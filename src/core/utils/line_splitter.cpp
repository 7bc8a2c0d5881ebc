/*
 * Gathers the bytes of the current line in `m_partial` across calls, so one line may span many
 * `feed` calls. `feed` cuts at each line end and passes every stretch between cuts through
 * `append`, which alone enforces the limit. `finish` clears the state left at the end.
 */
#include "core/utils/line_splitter.h"

#include <utility>

namespace tirvo {

void LineSplitter::append(const char *data, qsizetype size)
{
    if (m_discarding)
        return;
    // The limit is inclusive: with a maximum of 4, "ab" plus "cd" is kept, while "ab" plus "cde"
    // drops the whole line, including the part already held.
    if (m_partial.size() + size > m_maxLineBytes) {
        m_partial = QByteArray();
        m_discarding = true;
        ++m_dropped;
        return;
    }
    m_partial.append(data, size);
}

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
        append(bytes.constData() + start, i - start);
        // The end of a dropped line hands out nothing.
        if (!std::exchange(m_discarding, false))
            lines.append(std::exchange(m_partial, {}));
        if (c == '\r') {
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
            else if (i + 1 == bytes.size())
                m_afterCarriageReturn = true;
        }
        start = i + 1;
    }
    // The unfinished tail counts against the limit now, not when its line end arrives.
    append(bytes.constData() + start, bytes.size() - start);
    return lines;
}

QList<QByteArray> LineSplitter::finish()
{
    m_afterCarriageReturn = false;
    if (std::exchange(m_discarding, false) || m_partial.isEmpty())
        return {};
    return {std::exchange(m_partial, {})};
}

} // namespace tirvo
