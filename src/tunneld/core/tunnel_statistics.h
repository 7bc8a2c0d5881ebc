#pragma once

#include <QtGlobal>

#include <optional>

namespace tirvo::tunneld {

// Download and upload speeds from the engine's byte counters.
class TrafficMeter
{
public:
    struct Speeds
    {
        double downloadKiBps = 0;
        double uploadKiBps = 0;
    };

    static constexpr qint64 kIntervalMs = 1000;

    void reset() { m_last.reset(); }

    // Counters read at `nowMs` (a monotonic clock); the speeds since the last figure once at
    // least a second has passed, else nothing. Counters that went back (a new session) count
    // as no traffic.
    std::optional<Speeds> add(qint64 rxBytes, qint64 txBytes, qint64 nowMs);

private:
    struct Sample
    {
        qint64 rx;
        qint64 tx;
        qint64 at;
    };
    std::optional<Sample> m_last;
};

} // namespace tirvo::tunneld
