#include "tunneld/core/tunnel_platform.h"

#include <algorithm>

namespace tirvo::tunneld {

NetworkChanges::NetworkChanges(int settleMs, int longestWaitMs, QObject *parent)
    : QObject(parent), m_settleMs(settleMs), m_longestWaitMs(longestWaitMs)
{
    m_settle.setSingleShot(true);
    m_settle.setTimerType(Qt::PreciseTimer);
    connect(&m_settle, &QTimer::timeout, this, &NetworkChanges::settled);
}

void NetworkChanges::announced()
{
    // Each change puts the end of the burst off, but never past the longest wait: a stream
    // that never falls quiet for the settling time would otherwise never be told.
    if (!m_burst.isValid())
        m_burst.start();
    const qint64 left = m_longestWaitMs - m_burst.elapsed();
    m_settle.start(int(std::clamp<qint64>(left, 0, m_settleMs)));
}

void NetworkChanges::forgetBurst()
{
    m_settle.stop();
    m_burst.invalidate();
}

void NetworkChanges::settled()
{
    m_burst.invalidate();
    emit changed();
}

} // namespace tirvo::tunneld
