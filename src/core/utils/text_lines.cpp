/*
 * Walks from one line feed to the next and returns views into `text`, not copies, so the
 * underlying characters must outlive the returned list.
 */
#include "core/utils/text_lines.h"

namespace tirvo {

QList<QStringView> splitLines(QStringView text)
{
    QList<QStringView> lines;
    qsizetype start = 0;
    for (;;) {
        const qsizetype lf = text.indexOf(u'\n', start);
        if (lf < 0) {
            lines.append(text.mid(start));
            return lines;
        }
        qsizetype end = lf;
        if (end > start && text.at(end - 1) == u'\r')
            --end;
        lines.append(text.mid(start, end - start));
        start = lf + 1;
    }
}

} // namespace tirvo
