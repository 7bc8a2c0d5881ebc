/*
 * Awaits a task inside a wrapper that prints its exception to stderr.
 */
#include "common/run_detached.h"

#include <cstdio>
#include <exception>

namespace tirvo {

namespace {

// Only the pointer is kept across the wait, so `program` must outlive the task.
QCoro::Task<> guarded(const char *program, QCoro::Task<> task)
{
    try {
        co_await task;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unknown error\n", program);
    }
}

} // namespace

void runDetachedAs(const char *program, QCoro::Task<> task)
{
    guarded(program, std::move(task));
}

} // namespace tirvo
