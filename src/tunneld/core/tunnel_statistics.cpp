/*
 * Turns the peer's running byte totals into speeds in KiB/s, measured between one kept sample and
 * a later reading.
 */
#include "tunneld/core/tunnel_statistics.h"

#include <algorithm>

namespace tirvo::tunneld {

std::optional<TrafficMeter::Speeds> TrafficMeter::add(qint64 rxBytes, qint64 txBytes, qint64 nowMs)
{
    if (!m_last) {
        m_last = Sample{rxBytes, txBytes, nowMs};
        return std::nullopt;
    }
    const qint64 elapsed = nowMs - m_last->at;
    // The old sample stays, so early readings stretch the span: calls at 0, 600 and 1200 ms give
    // one figure, over 1200 ms.
    if (elapsed < kIntervalMs)
        return std::nullopt;
    const double seconds = double(elapsed) / 1000.0;
    const Speeds speeds{double(std::max<qint64>(0, rxBytes - m_last->rx)) / 1024.0 / seconds,
                        double(std::max<qint64>(0, txBytes - m_last->tx)) / 1024.0 / seconds};
    m_last = Sample{rxBytes, txBytes, nowMs};
    return speeds;
}

} // namespace tirvo::tunneld
