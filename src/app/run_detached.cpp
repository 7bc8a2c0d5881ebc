/*
 * Awaits a task that no caller waits for inside a wrapper coroutine, which turns an escaping
 * exception into one line on standard error.
 */
#include "app/run_detached.h"

#include "core/utils/errors.h"

#include <cstdio>

namespace tirvo {

namespace {

QCoro::Task<> guarded(QCoro::Task<> task)
{
    try {
        co_await task;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tirvo-vpn: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "tirvo-vpn: unknown error\n");
    }
}

} // namespace

void runDetached(QCoro::Task<> task)
{
    guarded(std::move(task));
}

} // namespace tirvo
