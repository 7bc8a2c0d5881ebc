#pragma once

#include "core/utils/date_time.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace tirvo {

// The source of the current instant and of every timed wait, so that tests can run
// back-offs and time limits in virtual time.
class Clock
{
public:
    virtual ~Clock() = default;

    // The current instant as a UTC value.
    virtual DateTime now() const = 0;

    // Completes once `duration` has passed.
    virtual QCoro::Task<> wait(std::chrono::milliseconds duration) = 0;

    // A periodic timer: calls `onTick` every `period`, the first time one period from now,
    // until the returned object is destroyed. Nothing waits on it, so nothing is left
    // suspended when its owner goes.
    class Ticker
    {
    public:
        virtual ~Ticker() = default;
    };
    virtual std::unique_ptr<Ticker> every(std::chrono::milliseconds period, std::function<void()> onTick) = 0;

    // A one-time timer: calls `onTimeout` once `duration` has passed, unless the returned
    // object was destroyed first. For a time limit that should vanish with what it limits.
    virtual std::unique_ptr<Ticker> after(std::chrono::milliseconds duration, std::function<void()> onTimeout) = 0;
};

} // namespace tirvo
