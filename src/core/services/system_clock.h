#pragma once

#include "core/services/clock.h"

namespace tirvo {

// The real clock: the system's time of day and Qt timers on the UI event loop.
class SystemClock final : public Clock
{
public:
    DateTime now() const override;
    QCoro::Task<> wait(std::chrono::milliseconds duration) override;
    std::unique_ptr<Ticker> every(std::chrono::milliseconds period, std::function<void()> onTick) override;
    std::unique_ptr<Ticker> after(std::chrono::milliseconds duration, std::function<void()> onTimeout) override;
};

} // namespace tirvo
