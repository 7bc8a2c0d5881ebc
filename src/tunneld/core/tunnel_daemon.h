#pragma once

#include "protocol/helper_protocol.h"
#include "tunneld/core/config_policy.h"
#include "tunneld/core/control_server.h"
#include "tunneld/core/operation_lock.h"
#include "tunneld/core/probe_policy.h"
#include "tunneld/core/request_turns.h"
#include "tunneld/core/tunnel_platform.h"
#include "tunneld/core/tunnel_watch.h"

#include <nlohmann/json.hpp>

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <memory>
#include <optional>

class QLocalSocket;

namespace tirvo::tunneld {

// The privileged side of the tunnel: serves allowed local users over a local socket with
// line-delimited JSON (ControlServer), brings one WireGuard tunnel up and down through the
// platform's TunnelLink and reports true stages (Connected only after a handshake, from
// TunnelWatch) and traffic once a second. One request changes the machine at a time, in the
// order RequestTurns gives; what an earlier run left is taken over or undone before any
// request is served. The requests, replies and events it speaks are in
// protocol/helper_protocol.h; all it needs of the machine is in tunneld/core/tunnel_platform.h.
class TunnelDaemon : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString socketPath;       // the local socket clients connect to
        QSet<unsigned> allowedUids;
        QSet<unsigned> allowedGids; // members of these groups may connect as well
        // The records of what a tunnel changed: kept across restarts of the helper, and gone with
        // a reboot, together with all they describe.
        QString stateDir;
        QString legacyStateDir;     // where older helpers kept them; moved into stateDir at start
        bool blockIpv6Leaks = true; // the kill switch holds global IPv6 back too
        // How old the last handshake may be before a connected tunnel counts as lost (tests
        // shorten it; WireGuard renews a working session every two minutes).
        qint64 staleAfterSeconds = TunnelWatch::kStaleAfterSeconds;
    };

    TunnelDaemon(Options options, std::unique_ptr<TunnelPlatform> platform, QObject *parent = nullptr);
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

    // Why a request is refused before anything is done for it (a start without a
    // configuration; a switch whose absence means less protection, given as anything but a
    // JSON boolean); nothing for one that may go ahead.
    static std::optional<std::string> refusal(const nlohmann::json &request);

private:
    using Json = nlohmann::json;

    QCoro::Task<> handle(QPointer<QLocalSocket> client, Json request);

    // One request as it came, and who sent it.
    struct Request
    {
        QPointer<QLocalSocket> client;
        const void *who = nullptr; // only compared: the requests waiting on its behalf go with the client
        unsigned uid = 0;
        Json json;
    };
    // What an operation answers; nothing when it has answered already (a stop is taken at once).
    using Operation = QCoro::Task<std::optional<Json>> (TunnelDaemon::*)(Request);
    // The operation a request's "op" names, from the one table of them; null for none.
    static Operation operationFor(const std::string &op);
    QCoro::Task<std::optional<Json>> runInitialize(Request request);
    QCoro::Task<std::optional<Json>> runStart(Request request);
    QCoro::Task<std::optional<Json>> runProbe(Request request);
    QCoro::Task<std::optional<Json>> runStop(Request request);
    void setStage(TunnelStage stage);

    // `client` and `uid`: on whose behalf a request waits for its turn (RequestTurns).
    QCoro::Task<Json> initialize(QString interfaceName, const void *client, unsigned uid);
    // Makes the tunnel m_link has just recovered from its record the running one.
    QCoro::Task<> adoptRecoveredTunnel();
    QCoro::Task<Json> start(QString config, bool killSwitch, const void *client, unsigned uid);
    // `keepBlocking`: the client stops on its own (not the user): a standing kill switch
    // stays and blocks.
    QCoro::Task<> stop(bool keepBlocking, const void *client, unsigned uid);
    // The stop itself, with the lock held.
    QCoro::Task<> stopHeld(bool keepBlocking);
    // Round trips to the hosts of a "probe" request, for a client that may not ping itself.
    QCoro::Task<Json> probe(QPointer<QLocalSocket> client, Json request);
    QCoro::Task<bool> bringUp(TunnelPlan plan, bool killSwitch, QString *failure);
    QCoro::Task<> bringDown();
    // The engine died or the link went: clean up from the record and say so.
    QCoro::Task<> onLost();
    // What a look at the engine means for the stage and the kill switch's block.
    void onLooked(std::optional<TunnelStage> next, bool handshakesLost);

    // The kill switch's rules for a tunnel of `plan` whose endpoints are `endpoints`.
    KillSwitchSpec killSwitchSpec(const TunnelPlan &plan, const QList<QHostAddress> &endpoints) const;
    // After the records were read: a table of this boot stays (armed under a tunnel taken
    // over, blocking without one), any other is lifted.
    void settleKillSwitch();
    void setBlocking(bool blocking);

    std::unique_ptr<TunnelLink> makeLink(const QString &interfaceName);
    // Every record an earlier run left: its tunnel taken over (one) or undone, before any
    // request is served.
    QCoro::Task<> recoverAll();
    // Tries again to undo what tunnels other than the present one left.
    QCoro::Task<> retryLeftovers();

    Options m_options;
    std::unique_ptr<TunnelPlatform> m_platform;
    ControlServer m_server;
    QString m_interface;
    bool m_tunnelUp = false;
    std::unique_ptr<TunnelLink> m_link;
    std::vector<std::unique_ptr<TunnelLink>> m_leftovers; // other interfaces' failed undos
    // One operation at a time; the hold a process about to be replaced keeps until resume().
    OperationLock m_lock;
    OperationLock::Hold m_replacementHold;
    RequestTurns m_turns{m_lock}; // after the lock: it goes first
    // The stop waiting for its turn, if one does, and whether it keeps a kill switch blocking.
    std::shared_ptr<bool> m_waitingStop;
    TunnelStage m_stage = TunnelStage::Disconnected;
    ProbePolicy m_probes;
    bool m_killSwitchArmed = false; // the running tunnel asked for it
    bool m_blocking = false;
    QElapsedTimer m_sinceRequest;
    TunnelWatch m_watch; // after what it looks at
};

} // namespace tirvo::tunneld
