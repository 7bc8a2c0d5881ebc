#include "core/services/system_clock.h"

#include <QCoro/QCoroTimer>

namespace tirvo {

DateTime SystemClock::now() const
{
    using namespace std::chrono;
    return DateTime::fromEpochMicros(
            duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

QCoro::Task<> SystemClock::wait(std::chrono::milliseconds duration)
{
    co_await QCoro::sleepFor(duration);
}

} // namespace tirvo
