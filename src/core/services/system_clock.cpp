/*
 * Supplies the time of day, awaitable pauses and timer callbacks. every() and after() both hand
 * out a TimerTicker, which differs between them only in whether it fires once.
 */
#include "core/services/system_clock.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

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

namespace {

class TimerTicker final : public Clock::Ticker
{
public:
    TimerTicker(std::chrono::milliseconds period, std::function<void()> onTick, bool once = false)
    {
        // Coarse timers may fire slightly early or late, which lets the system group wake-ups.
        m_timer.setTimerType(Qt::CoarseTimer);
        m_timer.setSingleShot(once);
        // The callback lives in the timer's connection, so destroying the ticker destroys both and
        // no later tick arrives.
        QObject::connect(&m_timer, &QTimer::timeout, [callback = std::move(onTick)] { callback(); });
        m_timer.start(period);
    }

private:
    QTimer m_timer;
};

} // namespace

std::unique_ptr<Clock::Ticker> SystemClock::every(std::chrono::milliseconds period, std::function<void()> onTick)
{
    return std::make_unique<TimerTicker>(period, std::move(onTick));
}

std::unique_ptr<Clock::Ticker> SystemClock::after(std::chrono::milliseconds duration, std::function<void()> onTimeout)
{
    return std::make_unique<TimerTicker>(duration, std::move(onTimeout), true);
}

} // namespace tirvo
