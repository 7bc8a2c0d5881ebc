#pragma once

#include <QByteArray>
#include <QList>

namespace tirvo {

// Cuts a byte stream into lines as it arrives: a line ends at a line feed, a carriage
// return followed by a line feed, or a lone carriage return, also when the two bytes of a
// CR LF come in different pieces. A line that grows past `maxLineBytes` is dropped: its
// bytes are discarded up to the next line end and the lines after it come through, so a
// stream without line ends cannot grow memory and one oversized line does not cost the
// ones that follow it.
class LineSplitter
{
public:
    explicit LineSplitter(qsizetype maxLineBytes) : m_maxLineBytes(maxLineBytes) { }

    // The lines completed by `bytes`, without their ends.
    QList<QByteArray> feed(const QByteArray &bytes);

    // At the end of the stream: text left after the last line end is a final line.
    QList<QByteArray> finish();

    // How many lines were dropped for their length so far.
    qsizetype droppedLines() const { return m_dropped; }

private:
    void append(const char *data, qsizetype size);

    qsizetype m_maxLineBytes;
    QByteArray m_partial;
    bool m_afterCarriageReturn = false; // a LF right now belongs to the CR before it
    bool m_discarding = false;          // inside a line that is already too long
    qsizetype m_dropped = 0;
};

} // namespace tirvo
