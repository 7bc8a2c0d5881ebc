#pragma once

#include <QCoro/QCoroTask>

namespace tirvo {

// The entry point for a task that nobody awaits (started by a click, a timer or a signal):
// every exception it raises is caught here and reported on the console, never lost.
void runDetached(QCoro::Task<> task);

} // namespace tirvo
