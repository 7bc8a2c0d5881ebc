/*
 * Turns connected and not-connected calls, a one-second ticker and the service's traffic snapshots
 * into the texts for elapsed time and rates. The elapsed time is the current time less a stored
 * start, so a late or missed tick causes no drift. Hiding the window drops the ticker, while
 * snapshots still update the stored rates without a signal. onNotConnected() clears the start, the
 * rates and the subscription together.
 */
#include "app/session/session_clock.h"

#include "core/services/vpn_service.h"

#include <cmath>

namespace tirvo {

namespace {
using namespace std::chrono_literals;
const char16_t kNoValue[] = u"—";
} // namespace

SessionClock::SessionClock(Clock *clock, VpnService *vpn, QObject *parent)
    : QObject(parent), m_clock(clock), m_vpn(vpn)
{
}

SessionClock::~SessionClock()
{
    stopTrafficMonitor();
    m_ticker.reset();
}

QString SessionClock::downloadText() const
{
    return m_connected ? formatMbps(m_downloadRate) : QString::fromUtf16(kNoValue);
}

QString SessionClock::uploadText() const
{
    return m_connected ? formatMbps(m_uploadRate) : QString::fromUtf16(kNoValue);
}

void SessionClock::onConnected()
{
    m_connected = true;
    // A repeated call keeps the first start: connected at 12:00:00 and again at 12:05:00, with no
    // onNotConnected() between, still counts from 12:00:00.
    if (!m_connectedAt)
        m_connectedAt = m_clock->now();
    m_ticker.reset();
    if (m_windowVisible)
        startTicker();
    watchTraffic();
    emit elapsedChanged();
    emit trafficChanged();
}

void SessionClock::onNotConnected()
{
    m_connected = false;
    m_connectedAt.reset();
    m_elapsedMicros = 0;
    m_ticker.reset();
    stopTrafficMonitor();
    emit elapsedChanged();
    emit trafficChanged();
}

void SessionClock::setWindowVisible(bool visible)
{
    if (m_windowVisible == visible)
        return;
    m_windowVisible = visible;
    // While not connected the flag is only remembered; onConnected() reads it to decide whether to
    // tick.
    if (!m_connected)
        return;
    if (visible) {
        // Back from the true time: the clock is never counted in ticks.
        onTick();
        startTicker();
        emit trafficChanged();
    } else {
        m_ticker.reset();
    }
}

void SessionClock::startTicker()
{
    m_ticker = m_clock->every(1s, [this] { onTick(); });
}

void SessionClock::onTick()
{
    if (!m_connectedAt)
        return;
    m_elapsedMicros = m_clock->now().toEpochMicros() - m_connectedAt->toEpochMicros();
    emit elapsedChanged();
    // The stored rates show with this redraw too.
    emit trafficChanged();
}

void SessionClock::watchTraffic()
{
    // Dropping the old link first keeps a repeated call from handling a snapshot twice. With the
    // refresh time cleared, the next snapshot is signalled without waiting.
    QObject::disconnect(m_trafficSubscription);
    m_lastTrafficRefresh.reset();
    m_downloadRate = 0;
    m_uploadRate = 0;
    m_trafficSubscription = connect(m_vpn, &VpnService::trafficSnapshot, this, &SessionClock::onTrafficData);
}

void SessionClock::stopTrafficMonitor()
{
    QObject::disconnect(m_trafficSubscription);
    m_trafficSubscription = {};
    m_lastTrafficRefresh.reset();
    m_downloadRate = 0;
    m_uploadRate = 0;
}

void SessionClock::onTrafficData(const QVariantMap &snapshot)
{
    m_downloadRate = trafficRate(snapshot.value(QStringLiteral("downloadSpeed")));
    m_uploadRate = trafficRate(snapshot.value(QStringLiteral("uploadSpeed")));
    const DateTime now = m_clock->now();
    const qint64 since = m_lastTrafficRefresh ? now.toEpochMicros() - m_lastTrafficRefresh->toEpochMicros() : 0;
    // Only the signal is held back, as the rates are already stored. Snapshots at 0, 1, 2 and 3
    // seconds signal at 0 and 3; the ticks in between show the newer rates anyway.
    if (m_lastTrafficRefresh && since < std::chrono::microseconds(kTrafficRefresh).count())
        return;
    m_lastTrafficRefresh = now;
    if (m_windowVisible)
        emit trafficChanged();
}

QString SessionClock::formatDuration(qint64 micros)
{
    // A clock set back while connected would give a negative span; it reads as zero.
    const qint64 seconds = std::max<qint64>(micros, 0) / 1000000;
    // 3,661,000,000 microseconds read "01:01:01". Hours do not wrap at a day, so 100 hours read
    // "100:00:00".
    return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
            .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString SessionClock::formatMbps(double bytesPerSecond)
{
    // Bytes to bits, then decimal megabits: 1,542,500 bytes per second read "12.34 Mbps".
    return QString::number(bytesPerSecond * 8 / 1000000, 'f', 2) + QStringLiteral(" Mbps");
}

double SessionClock::trafficDouble(const QVariant &value)
{
    double number = 0;
    // The text " 12.5 " gives 12.5, while a bool becomes "true", which does not parse and gives 0.
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        number = value.toDouble();
        break;
    default: {
        bool ok = false;
        number = value.toString().trimmed().toDouble(&ok);
        if (!ok)
            number = 0;
    }
    }
    // A rate that is no finite number would print as "nan Mbps".
    return std::isfinite(number) ? number : 0;
}

// A reported 1500 becomes 1,536,000 bytes per second, which formatMbps() shows as "12.29 Mbps".
double SessionClock::trafficRate(const QVariant &value)
{
    // A value near the largest double becomes infinite here and would print as "inf Mbps".
    const double rate = trafficDouble(value) * 1024;
    return std::isfinite(rate) ? rate : 0;
}

} // namespace tirvo
