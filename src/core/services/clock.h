#pragma once

#include "core/utils/date_time.h"

#include <QCoro/QCoroTask>

#include <chrono>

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
};

} // namespace tirvo
