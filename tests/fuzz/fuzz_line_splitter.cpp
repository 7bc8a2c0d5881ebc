// The event stream's LineSplitter: the lines it hands out, and how many it drops, do not
// depend on how the stream is cut into reads. The input's first byte sets the line bound, the
// next one how many of the following bytes are read sizes (used in turn, 0 being an empty
// read); the rest is the stream. No line is longer than the bound or holds a line end.
#include "core/utils/line_splitter.h"
#include "fuzz_support.h"

using tirvo::LineSplitter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const qsizetype bound = 1 + data[0] % 64;
    const size_t cutCount = std::min<size_t>(1 + data[1] % 16, size - 2);
    const uint8_t *cuts = data + 2;
    const QByteArray stream(reinterpret_cast<const char *>(data + 2 + cutCount), qsizetype(size - 2 - cutCount));

    LineSplitter once(bound);
    QList<QByteArray> expected = once.feed(stream);
    expected += once.finish();

    LineSplitter pieces(bound);
    QList<QByteArray> lines;
    qsizetype at = 0;
    for (size_t i = 0, emptyInARow = 0; at < stream.size(); ++i) {
        // A run of empty reads as long as the list of sizes moves on by one byte at least.
        qsizetype length = cuts[i % cutCount];
        emptyInARow = length == 0 ? emptyInARow + 1 : 0;
        if (emptyInARow > cutCount)
            length = 1;
        length = std::min(length, stream.size() - at);
        lines += pieces.feed(stream.mid(at, length));
        at += length;
    }
    lines += pieces.finish();

    FUZZ_CHECK(lines == expected);
    FUZZ_CHECK(pieces.droppedLines() == once.droppedLines());
    for (const QByteArray &line : lines)
        FUZZ_CHECK(line.size() <= bound && !line.contains('\n') && !line.contains('\r'));
    return 0;
}
