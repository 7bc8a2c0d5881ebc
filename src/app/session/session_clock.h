#pragma once

#include "core/services/clock.h"
#include "core/utils/date_time.h"

#include <QMetaObject>
#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>
#include <optional>

namespace tirvo {

class VpnService;

// The connection's clock and traffic rates: the time since the tunnel came up and the last
// rates the tunnel service reported, redrawn at most every few seconds, and nothing counted
// in ticks while nobody can see the window (it reads the true time when shown again).
class SessionClock : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the connection controller")

    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY elapsedChanged)
    // "12.34 Mbps" while connected, "—" otherwise.
    Q_PROPERTY(QString downloadText READ downloadText NOTIFY trafficChanged)
    Q_PROPERTY(QString uploadText READ uploadText NOTIFY trafficChanged)

public:
    SessionClock(Clock *clock, VpnService *vpn, QObject *parent = nullptr);
    ~SessionClock() override;

    QString elapsedText() const { return formatDuration(m_elapsedMicros); }
    QString downloadText() const;
    QString uploadText() const;

    qint64 elapsedMicros() const { return m_elapsedMicros; }
    double downloadRate() const { return m_downloadRate; }
    double uploadRate() const { return m_uploadRate; }
    bool running() const { return m_connected; }
    bool trafficSubscribed() const { return bool(m_trafficSubscription); }
    bool windowVisible() const { return m_windowVisible; }

    // The tunnel carries traffic: the clock runs from the first time it did (a recovery
    // keeps it), and the rates are followed.
    void onConnected();
    // Any other stage: back to zero, no rates.
    void onNotConnected();
    // A tunnel found up at start-up: its rates are followed before its next stage arrives.
    void watchTraffic();
    // Whether anybody can see the window; the clock rests while nobody can.
    void setWindowVisible(bool visible);

    // Text rules.
    static QString formatDuration(qint64 micros);
    static QString formatMbps(double bytesPerSecond);
    // A traffic value as a number: numbers as they are, anything else through its text;
    // what does not parse (or is no finite number) is 0.
    static double trafficDouble(const QVariant &value);
    // A snapshot's rate in bytes per second: trafficDouble of the value, which counts units of
    // 1024 bytes per second; 0 where that would not be a finite number.
    static double trafficRate(const QVariant &value);

    static constexpr auto kTrafficRefresh = std::chrono::seconds(3);

signals:
    void elapsedChanged();
    void trafficChanged();

private:
    void startTicker();
    void stopTrafficMonitor();
    void onTick();
    void onTrafficData(const QVariantMap &snapshot);

    Clock *m_clock;
    VpnService *m_vpn;
    bool m_windowVisible = true;
    bool m_connected = false; // the clock is on (it rests while hidden)
    std::optional<DateTime> m_connectedAt;
    std::unique_ptr<Clock::Ticker> m_ticker;
    qint64 m_elapsedMicros = 0;
    QMetaObject::Connection m_trafficSubscription;
    std::optional<DateTime> m_lastTrafficRefresh;
    double m_downloadRate = 0;
    double m_uploadRate = 0;
};

} // namespace tirvo
