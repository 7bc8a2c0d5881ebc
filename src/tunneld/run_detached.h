#pragma once

#include <QCoro/QCoroTask>

namespace tirvo::tunneld {

// The one way the helper starts a task that nobody awaits (a request, a poll, a lost
// engine's clean-up, a signal's stop): whatever it throws is written to the journal and the
// helper goes on serving. Left to itself, a task keeps its exception where no one looks.
void runDetached(QCoro::Task<> task);

} // namespace tirvo::tunneld
