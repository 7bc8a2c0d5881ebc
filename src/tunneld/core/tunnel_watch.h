#pragma once

#include "protocol/helper_protocol.h"
#include "tunneld/core/operation_lock.h"
#include "tunneld/core/tunnel_platform.h"
#include "tunneld/core/tunnel_statistics.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <optional>

namespace tirvo::tunneld {

// Watches the tunnel that is up: asks its engine for the peer's handshakes and byte counters
// (often while a handshake is awaited, twice a second otherwise), and tells what they mean:
// the stage (Connected only after a handshake; Reconnect when handshakes stop), the traffic
// once a second, and an engine that is gone. It follows the machine's network under the
// tunnel as well (the endpoints' routes, a fresh session asked for on a new way) and notices
// a pause (sleep, a stopped helper). What it changes on the machine it changes under the lock.
class TunnelWatch : public QObject
{
    Q_OBJECT

public:
    // `sinceRequest`: the time since the last start or stop request, for the journal.
    TunnelWatch(TunnelPlatform &platform, OperationLock &lock, const QElapsedTimer &sinceRequest,
                qint64 staleAfterSeconds, QObject *parent = nullptr);

    // Watches `link`, whose peer `peerKey` (raw) tells the stage, from its present way out on;
    // the first look at the engine comes at once.
    QCoro::Task<> begin(TunnelLink *link, QByteArray peerKey);
    // No more looks, and nothing kept of this tunnel.
    void end();
    // No looks until resume().
    void pause();
    void resume();
    bool watching() const { return m_link != nullptr; }

    // The stage the daemon set: the looks go from it.
    void setStage(TunnelStage stage);

    // The network changed: the endpoints' routes follow, and a changed way to them starts a
    // wait for a fresh handshake.
    void onNetworkChanged();

    // The stage a tunnel in `current` moves to, given the peer's latest handshake (seconds
    // since the epoch, 0 for none) at `now`; nothing when it stays. Connected needs a
    // handshake; one older than `staleAfter` (three minutes) while connected means Reconnect.
    static std::optional<TunnelStage> stageAfterPoll(TunnelStage current, qint64 now, qint64 handshake,
                                                     qint64 staleAfter = kStaleAfterSeconds);
    static constexpr qint64 kStaleAfterSeconds = 180;

    // After the way to the endpoint changed, the tunnel counts as connected again only with a
    // handshake made since. Until then a connected tunnel stays so for a moment (a quick swap
    // of networks is no drop on screen), then shows Reconnect: sooner while there is no way
    // out at all, later while a handshake is awaited on the new way.
    static constexpr qint64 kNoWayGraceMs = 2000;
    static constexpr qint64 kHandshakeGraceMs = 5000;
    // How soon a fresh session is asked for again while its handshake is awaited: after 1 s,
    // then twice as long each time, at most every 15 s. WireGuard itself would try again only
    // after 5 s.
    static qint64 renewAfterMs(int renewals);
    // A gap this long between two looks at the engine: the machine slept or the helper was
    // stopped. The tunnel may have gone stale meanwhile and the network changed.
    static constexpr qint64 kPausedAfterMs = 5000;

    // How soon the engine is asked again: often while a handshake is awaited (at first), once
    // half a second otherwise.
    static int pollDelayMs(TunnelStage stage, qint64 connectingForMs);

signals:
    // A look at the engine: the stage the tunnel moves to (nothing when it stays), and
    // whether its handshakes were lost past the limit (a drop nobody asked for).
    void looked(std::optional<TunnelStage> next, bool handshakesLost);
    // The engine stopped answering, or the link went.
    void lost();
    void traffic(TrafficMeter::Speeds speeds);

private:
    void poll();
    QCoro::Task<> pollEngine();
    QCoro::Task<> followNetwork(bool force);
    void beginGap(bool reachable);
    QCoro::Task<> renewSession();
    void schedulePoll(int delayMs);

    TunnelPlatform &m_platform;
    OperationLock &m_lock;
    const QElapsedTimer &m_sinceRequest;
    qint64 m_staleAfterSeconds;
    TunnelLink *m_link = nullptr; // the daemon's, while it is up
    QByteArray m_peerKey;
    TunnelStage m_stage = TunnelStage::Disconnected;
    QTimer m_pollTimer;
    bool m_polling = false;
    int m_failedReads = 0; // in a row
    bool m_followQueued = false; // a look at the network waits for the lock already
    NetworkView m_way;           // the endpoints' paths, as last seen
    struct Gap
    {
        bool active = false;
        bool reachable = false;
        qint64 sinceMs = 0; // milliseconds since the epoch: a handshake from then on counts
        QElapsedTimer timer;
        QElapsedTimer renewed;
        int renewals = 0;
    } m_gap;
    qint64 m_lastPollBootMs = 0;
    QElapsedTimer m_connecting;
    QElapsedTimer m_clock;
    TrafficMeter m_traffic;
};

} // namespace tirvo::tunneld
