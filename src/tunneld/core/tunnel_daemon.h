#pragma once

#include "protocol/helper_protocol.h"
#include "tunneld/core/config_policy.h"
#include "tunneld/core/control_server.h"
#include "tunneld/linux/kill_switch.h"
#include "tunneld/linux/network_watch.h"
#include "tunneld/core/operation_lock.h"
#include "tunneld/core/probe_policy.h"
#include "tunneld/core/request_turns.h"
#include "tunneld/linux/tunnel_setup.h"
#include "tunneld/core/tunnel_statistics.h"

#include <nlohmann/json.hpp>

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <optional>

class QLocalSocket;

namespace tirvo::tunneld {

// The privileged side of the tunnel: serves allowed local users over a Unix socket with
// line-delimited JSON (ControlServer), brings one WireGuard tunnel up and down (TunnelSetup)
// and reports true stages (Connected only after a handshake) and traffic once a second. The
// requests, replies and events it speaks are in protocol/helper_protocol.h.
class TunnelDaemon : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString socketPath;       // the Unix socket clients connect to
        QString configDir;        // where WireGuard settings pass through (root only)
        QSet<unsigned> allowedUids;
        QSet<unsigned> allowedGids; // members of these groups may connect as well
        // The records of what a tunnel changed: kept across restarts of the helper, and gone with
        // a reboot, together with all they describe.
        QString stateDir;
        QString legacyStateDir;     // where older helpers kept them; moved into stateDir at start
        bool blockIpv6Leaks = true; // refuse global IPv6 outside a tunnel that has none
        QString toolDir;            // absolute; searched before the system folders for ip, wg, resolvconf…
        // How old the last handshake may be before a connected tunnel counts as lost (tests
        // shorten it; WireGuard renews a working session every two minutes).
        qint64 staleAfterSeconds = kStaleAfterSeconds;
    };

    explicit TunnelDaemon(Options options, QObject *parent = nullptr);
    ~TunnelDaemon() override;

    // Prepares the folders and starts listening; false with a reason otherwise.
    bool listen(QString *error);

    // Takes a running tunnel down (used when the service is stopped).
    QCoro::Task<> shutdown();
    // Lets the running request finish and takes no other, leaving the tunnel as it is: the
    // process is about to become a new helper. `resume` serves again should that fail.
    QCoro::Task<> prepareToBeReplaced();
    void resume();

    TunnelStage stage() const { return m_stage; }
    // The kill switch holds traffic outside the tunnel back, while no tunnel carries it.
    bool blocking() const { return m_blocking; }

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

    // Why a request is refused before anything is done for it (a start without a
    // configuration; a switch whose absence means less protection, given as anything but a
    // JSON boolean); nothing for one that may go ahead.
    static std::optional<std::string> refusal(const nlohmann::json &request);

    // How soon the engine is asked again: often while a handshake is awaited (at first), once
    // half a second otherwise.
    static int pollDelayMs(TunnelStage stage, qint64 connectingForMs);

private:
    using Json = nlohmann::json;

    QCoro::Task<> handle(QPointer<QLocalSocket> client, Json request);
    void setStage(TunnelStage stage);

    // `client` and `uid`: on whose behalf a request waits for its turn (RequestTurns).
    QCoro::Task<Json> initialize(QString interfaceName, const void *client, unsigned uid);
    // Makes the tunnel m_setup has just recovered from its record the running one.
    QCoro::Task<> adoptRecoveredTunnel();
    QCoro::Task<Json> start(QString config, bool killSwitch, const void *client, unsigned uid);
    // `keepBlocking`: the client stops on its own (not the user): a standing kill switch
    // stays and blocks.
    QCoro::Task<> stop(bool keepBlocking, const void *client, unsigned uid);
    // The stop itself, with the lock held.
    QCoro::Task<> stopHeld(bool keepBlocking);
    // Round trips to the hosts of a "probe" request, for a client that may not ping itself.
    QCoro::Task<Json> probe(QPointer<QLocalSocket> client, Json request);
    QCoro::Task<bool> bringUp(ConfigPolicy::Checked config, bool killSwitch, QString *failure);
    QCoro::Task<> bringDown();
    // The engine died or the link went: clean up from the record and say so.
    QCoro::Task<> onLost();
    void poll();
    QCoro::Task<> pollEngine();

    // The network changed (or the helper was paused): the endpoints' routes follow, and a
    // changed way to them starts a wait for a fresh handshake.
    void onNetworkChanged();
    QCoro::Task<> followNetwork(bool force);
    void beginGap(bool reachable);
    QCoro::Task<> renewSession();

    // The kill switch's rules for a tunnel of `plan` whose endpoints are `endpoints`.
    KillSwitch::Spec killSwitchSpec(const TunnelPlan &plan, const QList<QHostAddress> &endpoints) const;
    // After the records were read: a table of this boot stays (armed under a tunnel taken
    // over, blocking without one), any other is lifted.
    void settleKillSwitch();
    void setBlocking(bool blocking);
    void schedulePoll(int delayMs);

    std::unique_ptr<TunnelSetup> makeSetup(const QString &interfaceName);
    // Every record an earlier run left: its tunnel taken over (one) or undone, before any
    // request is served.
    QCoro::Task<> recoverAll();
    // Tries again to undo what tunnels other than the present one left.
    QCoro::Task<> retryLeftovers();
    // Says in the journal which tools are missing; false when one that every tunnel needs is.
    bool checkTools(QString *error) const;

    Options m_options;
    ControlServer m_server;
    QString m_interface;
    QByteArray m_peerKey; // raw; the peer whose handshake tells the stage
    bool m_tunnelUp = false;
    std::unique_ptr<TunnelSetup> m_setup;
    std::vector<std::unique_ptr<TunnelSetup>> m_leftovers; // other interfaces' failed undos
    // One operation at a time; the hold a process about to be replaced keeps until resume().
    OperationLock m_lock;
    OperationLock::Hold m_replacementHold;
    RequestTurns m_turns{m_lock}; // after the lock: it goes first
    // The stop waiting for its turn, if one does, and whether it keeps a kill switch blocking.
    std::shared_ptr<bool> m_waitingStop;
    TunnelStage m_stage = TunnelStage::Disconnected;
    NetworkWatch m_network;
    bool m_followQueued = false; // a look at the network waits for the lock already
    TunnelSetup::NetworkView m_way; // the endpoints' paths, as last seen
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
    KillSwitch m_killSwitch;
    ProbePolicy m_probes;
    bool m_killSwitchArmed = false; // the running tunnel asked for it
    bool m_blocking = false;
    QTimer m_pollTimer;
    bool m_polling = false;
    int m_failedReads = 0; // in a row
    QElapsedTimer m_sinceRequest;
    QElapsedTimer m_connecting;
    QElapsedTimer m_clock;
    TrafficMeter m_traffic;
};

} // namespace tirvo::tunneld
