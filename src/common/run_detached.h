#pragma once

#include <QCoro/QCoroTask>

namespace tirvo {

// The one way a task that nobody awaits is started (a click, a timer, a signal; in the
// helper a request, a poll, a lost engine's clean-up): whatever it throws is written to the
// console or the journal under the program's name, and the program goes on. Left to itself,
// a task keeps its exception where no one looks.
void runDetachedAs(const char *program, QCoro::Task<> task);

// The client's.
inline void runDetached(QCoro::Task<> task)
{
    runDetachedAs("tirvo-vpn", std::move(task));
}

namespace tunneld {

// The tunnel helper's.
inline void runDetached(QCoro::Task<> task)
{
    runDetachedAs("tirvo-tunneld", std::move(task));
}

} // namespace tunneld

} // namespace tirvo
