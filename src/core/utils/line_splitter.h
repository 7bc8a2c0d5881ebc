#pragma once

#include <QByteArray>
#include <QList>

namespace tirvo {

// Cuts a byte stream into lines as it arrives: a line ends at a line feed, a carriage
// return followed by a line feed, or a lone carriage return, also when the two bytes of a
// CR LF come in different pieces. A line longer than `maxLineBytes` is an error, so that a
// stream without line ends cannot grow memory without bound.
class LineSplitter
{
public:
    explicit LineSplitter(qsizetype maxLineBytes) : m_maxLineBytes(maxLineBytes) { }

    // The lines completed by `bytes`, without their ends. Throws FormatError when a line
    // grows past the limit.
    QList<QByteArray> feed(const QByteArray &bytes);

    // At the end of the stream: text left after the last line end is a final line.
    QList<QByteArray> finish();

private:
    qsizetype m_maxLineBytes;
    QByteArray m_partial;
    bool m_afterCarriageReturn = false; // a LF right now belongs to the CR before it
};

} // namespace tirvo
