#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkReply;

namespace tirvo {

class ApiClient;
class Clock;
class VpnService;

// Why a device session ended.
enum class DeviceSessionEndReason {
    Revoked,           // the backend reported on the stream that this device was removed
    TunnelUnreachable, // the stream could not be reached too many times in a row
};

// Keeps the backend's device event stream open while the tunnel is up, and ends the device
// session (stops watching, stops a connected tunnel, tells the owner) when the backend
// reports that this device was removed, or when the stream stays unreachable.
class DeviceSessionMonitor : public QObject
{
    Q_OBJECT

public:
    using SessionEndedHandler = std::function<void(DeviceSessionEndReason)>;

    DeviceSessionMonitor(ApiClient *api, VpnService *vpn, Clock *clock, SessionEndedHandler onSessionEnded,
                         int maxFailures = 6, std::chrono::milliseconds retryDelay = std::chrono::seconds(2),
                         QObject *parent = nullptr);

    // Replaces any watch under way with one for `token`; the loop runs in the background.
    void start(QString token);
    // Ends the watch; a request or read under way ends at its next step.
    void stop();

    bool isWatching() const { return !m_stopped && m_token.has_value(); }
    int failures() const { return m_failures; }

    // A stream line longer than this is dropped instead of growing memory; the lines after
    // it are read as usual.
    static constexpr qsizetype kMaxLineBytes = 64 * 1024;

    // A stream that ends normally sooner than this after its status was a short stream: the
    // next one opens after a pause, so a misbehaving backend gets no tight reconnect loop.
    static constexpr std::chrono::milliseconds kShortStream = std::chrono::seconds(1);
    // The pause after short streams in a row grows from the retry delay up to this.
    static constexpr std::chrono::milliseconds kMaxShortStreamPause = std::chrono::seconds(60);

signals:
    // The session is ending: the tunnel is about to be stopped by this monitor (the handler
    // is told why once the stop has been taken).
    void ending(tirvo::DeviceSessionEndReason reason);

private:
    QCoro::Task<> connectLoop(quint64 watch);
    // True when the attempt was a short stream (see kShortStream).
    QCoro::Task<bool> openStream(quint64 watch);
    QCoro::Task<bool> handlePayload(QString payload);
    QCoro::Task<> endSession(DeviceSessionEndReason reason);
    bool isCurrent(quint64 watch) const { return watch == m_watch && !m_stopped; }

    ApiClient *m_api;
    VpnService *m_vpn;
    Clock *m_clock;
    SessionEndedHandler m_onSessionEnded;
    int m_maxFailures;
    std::chrono::milliseconds m_retryDelay;
    std::optional<QString> m_token;
    bool m_stopped = false;
    int m_failures = 0;
    int m_shortStreams = 0; // short streams in a row; never counted as failures
    quint64 m_watch = 0; // which start() the running loop belongs to
};

} // namespace tirvo
