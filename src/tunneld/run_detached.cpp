/*
 * Awaits a task inside a wrapper coroutine that prints whatever it throws.
 */
#include "tunneld/run_detached.h"

#include <cstdio>
#include <exception>

namespace tirvo::tunneld {

namespace {

QCoro::Task<> guarded(QCoro::Task<> task)
{
    try {
        co_await task;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tirvo-tunneld: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "tirvo-tunneld: unknown error\n");
    }
}

} // namespace

void runDetached(QCoro::Task<> task)
{
    // QCoro tasks start eagerly, and dropping the handle leaves the coroutine running.
    guarded(std::move(task));
}

} // namespace tirvo::tunneld
