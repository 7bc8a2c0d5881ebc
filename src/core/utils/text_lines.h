#pragma once

#include <QList>
#include <QStringView>

namespace tirvo {

// Splits text at every line feed, dropping one carriage return right before it (the lines
// of "\r?\n"). A lone carriage return is no line break. n line feeds give n + 1 lines.
QList<QStringView> splitLines(QStringView text);

} // namespace tirvo
