#include "tunneld/core/tunnel_daemon.h"

#include "common/icmp_echo.h"
#include "protocol/json_members.h"
#include "tunneld/linux/process_runner.h"
#include "common/run_detached.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

namespace tirvo::tunneld {

namespace {

constexpr int kHandshakeWatchMs = 10;      // while the first handshake is awaited
constexpr qint64 kHandshakeWatchForMs = 10000;
constexpr int kSlowHandshakeWatchMs = 100; // a server that has not answered for a while
// Often enough that an engine that stops answering is reported within a second.
constexpr int kConnectedPollMs = 500;
constexpr int kRetryReadMs = 100;
constexpr int kLostAfterFailedReads = 3;

// Replies are built outside the coroutines: GCC 12 miscompiles braced JSON literals there.
nlohmann::json failure(const std::string &error)
{
    return {{protocol::kOk, false}, {protocol::kError, error}};
}

nlohmann::json failure(const char *error)
{
    return failure(std::string(error));
}

nlohmann::json success()
{
    return {{protocol::kOk, true}};
}

nlohmann::json startAnswer(bool accepted, const std::string &error)
{
    nlohmann::json answer{{protocol::kOk, true}, {protocol::kAccepted, accepted}};
    if (!error.empty())
        answer[protocol::kError] = error;
    return answer;
}

nlohmann::json withId(nlohmann::json answer, const nlohmann::json &id)
{
    answer[protocol::kId] = id;
    return answer;
}

nlohmann::json stageEvent(TunnelStage stage, bool blocking)
{
    return {{protocol::kEvent, protocol::kEventStage},
            {protocol::kStage, tunnelStageName(stage).toStdString()},
            {protocol::kBlocking, blocking}};
}

// Milliseconds since boot, sleep included: a suspended machine's pause shows.
qint64 bootClockMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool makePrivateFolder(const QString &path)
{
    if (QFileInfo::exists(path))
        return true;
    // Only a folder made here gets a mode: one that was there keeps its own.
    return QDir().mkpath(path)
            && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace

TunnelDaemon::TunnelDaemon(Options options, QObject *parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_server(ControlServer::Access{m_options.allowedUids, m_options.allowedGids}),
      m_killSwitch(QDir(m_options.stateDir).filePath(u"kill-switch.boot"_qs))
{
    m_clock.start();
    m_pollTimer.setSingleShot(true);
    connect(&m_pollTimer, &QTimer::timeout, this, &TunnelDaemon::poll);
    // A client that comes later (a new window) learns the present stage at once.
    m_server.greeting = [this] { return stageEvent(m_stage, m_blocking); };
    connect(&m_network, &NetworkWatch::changed, this, &TunnelDaemon::onNetworkChanged);
    m_server.onRequest = [this](QLocalSocket *client, Json request) { runDetached(handle(client, std::move(request))); };
    m_server.onClientGone = [this](const QLocalSocket *client) { m_turns.clientGone(client); };
}

TunnelDaemon::~TunnelDaemon()
{
    // The server's clients go after the members that their callbacks reach.
    m_server.onClientGone = nullptr;
    m_server.onRequest = nullptr;
}

bool TunnelDaemon::listen(QString *error)
{
    if (!checkTools(error))
        return false;
    for (const QString &folder : {m_options.configDir, m_options.stateDir}) {
        if (!makePrivateFolder(folder)) {
            *error = QStringLiteral("cannot create %1").arg(folder);
            return false;
        }
    }
    if (!m_server.listen(m_options.socketPath, error))
        return false;
    if (!m_network.start())
        std::fprintf(stderr, "tirvo-tunneld: the kernel's network announcements cannot be had: a tunnel will not "
                             "follow a change of networks\n");
    // Listening first keeps a second helper away from this one's records; requests wait for
    // the recovery, which holds the lock from here.
    runDetached(recoverAll());
    return true;
}

QCoro::Task<> TunnelDaemon::recoverAll()
{
    QPointer<TunnelDaemon> self(this);
    const auto hold = co_await m_lock.acquire();
    if (!self)
        co_return;
    const QDir records(m_options.stateDir);
    if (!m_options.legacyStateDir.isEmpty() && QDir(m_options.legacyStateDir).exists()
        && QFileInfo(m_options.legacyStateDir).canonicalFilePath() != QFileInfo(m_options.stateDir).canonicalFilePath()) {
        const QDir legacy(m_options.legacyStateDir);
        for (const QString &name : legacy.entryList({u"*.json"_qs}, QDir::Files)) {
            if (!records.exists(name))
                QFile::rename(legacy.filePath(name), records.filePath(name));
        }
    }
    for (const QString &file : records.entryList({u"*.json"_qs}, QDir::Files, QDir::Name)) {
        const QString name = file.chopped(5);
        if (!ConfigPolicy::isValidInterfaceName(name))
            continue;
        auto setup = makeSetup(name);
        const bool recovered = co_await setup->recover();
        if (!self)
            co_return;
        if (recovered) {
            if (!m_tunnelUp) {
                std::fprintf(stderr, "tirvo-tunneld: %s taken over from its record\n", qPrintable(name));
                m_interface = name;
                m_setup = std::move(setup);
                co_await adoptRecoveredTunnel();
                if (!self)
                    co_return;
                continue;
            }
            // One tunnel at a time: a second one left running is this helper's to take down.
            co_await setup->tearDown();
            if (!self)
                co_return;
        }
        if (setup->hasLeftovers())
            m_leftovers.push_back(std::move(setup));
    }
    settleKillSwitch();
}

void TunnelDaemon::settleKillSwitch()
{
    if (!m_killSwitch.present())
        return;
    if (!m_killSwitch.recordedThisBoot()) {
        std::fprintf(stderr, "tirvo-tunneld: a kill switch table of no record of this boot is lifted\n");
        m_killSwitch.lift();
        return;
    }
    // The tunnel it guarded was taken over: it guards it again. Without one, the tunnel ended
    // with the last helper, unasked: traffic stays held back until the user connects or
    // disconnects.
    m_killSwitchArmed = m_tunnelUp;
    std::fprintf(stderr, "tirvo-tunneld: the kill switch stands %s\n",
                 m_tunnelUp ? "over the tunnel taken over" : "and blocks: the tunnel ended with the last helper");
    setBlocking(!m_tunnelUp);
}

void TunnelDaemon::setBlocking(bool blocking)
{
    if (m_blocking == blocking)
        return;
    m_blocking = blocking;
    std::fprintf(stderr, "tirvo-tunneld: the kill switch %s\n", blocking ? "blocks traffic outside the tunnel" : "no longer blocks");
    m_server.broadcast(stageEvent(m_stage, m_blocking));
}

KillSwitch::Spec TunnelDaemon::killSwitchSpec(const TunnelPlan &plan, const QList<QHostAddress> &endpoints) const
{
    KillSwitch::Spec spec;
    spec.interfaceName = m_interface;
    spec.endpoints = endpoints;
    spec.tunnelled = routes::tunnelRoutes(plan);
    spec.blockIpv6 = m_options.blockIpv6Leaks;
    // As the name guard does while the tunnel is up, for as long as the block stands after it.
    spec.blockNames = !(plan.dns.isEmpty() && plan.searchDomains.isEmpty());
    return spec;
}

QCoro::Task<> TunnelDaemon::retryLeftovers()
{
    QPointer<TunnelDaemon> self(this);
    auto pending = std::move(m_leftovers);
    m_leftovers.clear();
    for (auto &setup : pending) {
        // The present interface's record is its own setup's to retry.
        if (setup->interfaceName() == m_interface)
            continue;
        co_await setup->tearDown();
        if (!self)
            co_return;
        if (setup->hasLeftovers())
            m_leftovers.push_back(std::move(setup));
    }
}

bool TunnelDaemon::checkTools(QString *error) const
{
    if (!m_options.toolDir.isEmpty() && !QDir::isAbsolutePath(m_options.toolDir)) {
        *error = QStringLiteral("--tool-dir must be an absolute path");
        return false;
    }
    // Without ip and wg no tunnel comes up: better a clear refusal to start than a request
    // that fails later. The others serve only some machines.
    QStringList missing;
    for (const QString &name : {u"ip"_qs, u"wg"_qs}) {
        if (findTool(name, m_options.toolDir).isEmpty())
            missing.append(name);
    }
    if (!missing.isEmpty()) {
        *error = QStringLiteral("required tools missing: %1").arg(missing.join(u", "_qs));
        return false;
    }
    if (findTool(u"wireguard-go"_qs, m_options.toolDir).isEmpty())
        std::fprintf(stderr, "tirvo-tunneld: wireguard-go is missing: only the kernel's WireGuard can serve a tunnel\n");
    const bool resolvconf = !findTool(u"resolvconf"_qs, m_options.toolDir).isEmpty();
    const bool resolvectl = !findTool(u"resolvectl"_qs, m_options.toolDir).isEmpty();
    if (!resolvconf && !resolvectl)
        std::fprintf(stderr, "tirvo-tunneld: resolvconf and resolvectl are missing: a tunnel with name servers will fail\n");
    else if (!resolvconf)
        std::fprintf(stderr, "tirvo-tunneld: resolvconf is missing: name servers only through systemd-resolved\n");
    return true;
}

std::unique_ptr<TunnelSetup> TunnelDaemon::makeSetup(const QString &interfaceName)
{
    // Tools by their full paths from fixed folders, never from the environment the helper
    // was started with; the tools' own children see the system's folders only.
    const QProcessEnvironment env = toolEnvironment();
    const auto find = [this](const QString &name) { return findTool(name, m_options.toolDir); };
    TunnelSetup::Tools tools;
    tools.ip = find(u"ip"_qs);
    tools.environment = env;
    tools.engine.wg = find(u"wg"_qs);
    tools.engine.wireguardGo = find(u"wireguard-go"_qs);
    tools.engine.environment = env;
    tools.dns.resolvconf = find(u"resolvconf"_qs);
    tools.dns.resolvectl = find(u"resolvectl"_qs);
    tools.dns.environment = env;
    auto setup = std::make_unique<TunnelSetup>(interfaceName, QDir(m_options.stateDir).filePath(interfaceName + u".json"_qs),
                                               m_options.configDir, tools, m_options.blockIpv6Leaks);
    connect(setup.get(), &TunnelSetup::lost, this, [this] { runDetached(onLost()); });
    return setup;
}

void TunnelDaemon::setStage(TunnelStage stage)
{
    // One journal line per stage, with the time since the last start or stop request.
    const QString subject = m_interface.isEmpty() ? u"the tunnel"_qs : m_interface;
    std::fprintf(stderr, "tirvo-tunneld: %s %s (+%lld ms)\n", qPrintable(subject),
                 qPrintable(tunnelStageName(stage)), m_sinceRequest.isValid() ? m_sinceRequest.elapsed() : 0LL);
    if (stage == TunnelStage::Connecting)
        m_connecting.start();
    m_stage = stage;
    m_server.broadcast(stageEvent(stage, m_blocking));
}

QCoro::Task<> TunnelDaemon::handle(QPointer<QLocalSocket> client, Json request)
{
    QPointer<TunnelDaemon> self(this);
    const Json id = request[protocol::kId];
    // Only compared: the requests waiting on its behalf go with the client.
    const void *who = client.data();
    const unsigned uid = ControlServer::uidOf(client).value_or(std::numeric_limits<unsigned>::max());
    // Every request is answered, a malformed one with an error.
    const std::string op = json::stringMember(request, protocol::kOp).value_or(std::string());
    Json answer;
    try {
        if (const auto why = refusal(request)) {
            answer = failure(*why);
        } else if (op == protocol::kOpInitialize) {
            answer = co_await initialize(
                    QString::fromStdString(json::stringMember(request, protocol::kInterface).value_or(std::string())),
                    who, uid);
        } else if (op == protocol::kOpStart) {
            answer = co_await start(QString::fromStdString(*json::stringMember(request, protocol::kConfig)),
                                    *json::optionalBoolMember(request, protocol::kKillSwitch, false), who, uid);
        } else if (op == protocol::kOpProbe) {
            // No lock: it changes nothing on the machine, and may run beside a start.
            answer = co_await probe(client, std::move(request));
        } else if (op == protocol::kOpStop) {
            // Taken at once; the stages tell the rest.
            m_server.reply(client, withId(success(), id));
            co_await stop(*json::optionalBoolMember(request, protocol::kKeepBlocking, false), who, uid);
            co_return;
        } else {
            answer = failure("unknown request");
        }
    } catch (const std::exception &e) {
        answer = failure(e.what());
    }
    if (!self)
        co_return;
    m_server.reply(client, withId(std::move(answer), id));
}

std::optional<std::string> TunnelDaemon::refusal(const Json &request)
{
    const std::string op = json::stringMember(request, protocol::kOp).value_or(std::string());
    if (op == protocol::kOpStart) {
        if (!json::stringMember(request, protocol::kConfig))
            return "start needs a configuration";
        // A kill switch asked for in a form not understood is no "without one".
        if (!json::optionalBoolMember(request, protocol::kKillSwitch, false))
            return "killSwitch must be true or false";
    } else if (op == protocol::kOpStop) {
        if (!json::optionalBoolMember(request, protocol::kKeepBlocking, false))
            return "keepBlocking must be true or false";
    }
    return std::nullopt;
}

QCoro::Task<TunnelDaemon::Json> TunnelDaemon::probe(QPointer<QLocalSocket> client, Json request)
{
    auto hosts = ProbePolicy::hostsOf(request);
    if (const auto *refusal = std::get_if<std::string>(&hosts))
        co_return failure(*refusal);
    const auto uid = ControlServer::uidOf(client);
    if (!uid || !m_probes.admit(*uid))
        co_return failure("one probe a user every " + std::to_string(protocol::kProbeIntervalMs / 1000) + " s");
    // A ping socket where root's group may have one, else the raw socket root may always open.
    const auto kind = icmp::pingSocketsAllowed() ? icmp::SocketKind::Ping : icmp::SocketKind::Raw;
    const QList<std::optional<double>> roundTrips =
            co_await icmp::measure(std::get<QList<QHostAddress>>(std::move(hosts)), kind);
    Json figures = Json::array();
    for (const auto &roundTrip : roundTrips)
        figures.push_back(roundTrip ? Json(*roundTrip) : Json(nullptr));
    Json answer = success();
    answer[protocol::kRoundTrips] = std::move(figures);
    co_return answer;
}

QCoro::Task<> TunnelDaemon::adoptRecoveredTunnel()
{
    QPointer<TunnelDaemon> self(this);
    const auto peers = co_await m_setup->readPeers();
    if (!self)
        co_return;
    m_peerKey = peers && !peers->isEmpty() ? peers->first().publicKey : QByteArray();
    m_tunnelUp = true;
    m_traffic.reset();
    m_gap = {};
    m_lastPollBootMs = 0;
    m_way = co_await m_setup->followNetwork();
    if (!self)
        co_return;
    // The engine's own report says where it stands: the watch starts at once.
    setStage(TunnelStage::Connecting);
    schedulePoll(0);
}

QCoro::Task<TunnelDaemon::Json> TunnelDaemon::initialize(QString interfaceName, const void *client, unsigned uid)
{
    if (!ConfigPolicy::isValidInterfaceName(interfaceName))
        co_return failure("invalid interface name");
    QPointer<TunnelDaemon> self(this);
    const auto turn = co_await m_turns.wait(RequestTurns::Kind::Other, client, uid);
    if (!self)
        co_return failure("the helper is ending");
    if (!turn)
        co_return failure(turn.lostBecause);
    co_await retryLeftovers();
    if (!self)
        co_return failure("the helper is ending");
    if (m_tunnelUp && interfaceName != m_interface)
        co_return failure("another tunnel is up");
    if (!m_tunnelUp) {
        m_interface = interfaceName;
        // Its record is read again below, by the one setup that keeps it from now on.
        std::erase_if(m_leftovers, [&](const auto &setup) { return setup->interfaceName() == interfaceName; });
        m_setup = makeSetup(m_interface);
        // A tunnel that outlived an earlier run of the helper is taken over from its record,
        // or cleaned up when it has gone.
        const bool recovered = co_await m_setup->recover();
        if (!self)
            co_return failure("the helper is ending");
        if (recovered) {
            co_await adoptRecoveredTunnel();
            if (!self)
                co_return failure("the helper is ending");
            settleKillSwitch();
        } else if (m_setup->linkExists()) {
            // Somebody else's interface of that name: never ours to touch.
            m_setup.reset();
            m_interface.clear();
            co_return failure(QStringLiteral("an interface named %1 already exists and is not this helper's tunnel")
                                      .arg(interfaceName)
                                      .toStdString());
        }
    }
    Json answer = success();
    answer[protocol::kStage] = tunnelStageName(m_stage).toStdString();
    co_return answer;
}

QCoro::Task<TunnelDaemon::Json> TunnelDaemon::start(QString config, bool killSwitch, const void *client, unsigned uid)
{
    if (m_interface.isEmpty())
        co_return failure("not initialised");
    ConfigPolicy::Checked checked;
    try {
        checked = ConfigPolicy::check(config);
    } catch (const PolicyError &e) {
        co_return failure(e.message().toStdString());
    }

    QPointer<TunnelDaemon> self(this);
    const auto turn = co_await m_turns.wait(RequestTurns::Kind::Start, client, uid);
    if (!self)
        co_return failure("the helper is ending");
    if (!turn)
        co_return startAnswer(false, turn.lostBecause);
    m_sinceRequest.start();
    co_await retryLeftovers();
    if (!self)
        co_return failure("the helper is ending");
    if (m_tunnelUp) {
        co_await bringDown();
        if (!self)
            co_return failure("the helper is ending");
    }
    QString whyNot;
    const bool up = co_await bringUp(checked, killSwitch, &whyNot);
    if (!self)
        co_return failure("the helper is ending");
    co_return startAnswer(up, up ? std::string() : whyNot.toStdString());
}

QCoro::Task<bool> TunnelDaemon::bringUp(ConfigPolicy::Checked config, bool killSwitch, QString *whyNot)
{
    // The user is connecting again: what the screen said of the block no longer holds, though
    // the block itself stays until the new tunnel stands.
    m_blocking = false;
    setStage(TunnelStage::Preparing);
    setStage(TunnelStage::Connecting);
    QPointer<TunnelDaemon> self(this);
    const TunnelPlan plan = TunnelPlan::from(config);
    const bool wasBlocking = m_killSwitch.present();
    if (wasBlocking) {
        // The new endpoints get through the block before the first handshake goes out.
        QString ignored;
        m_killSwitch.apply(killSwitchSpec(plan, plan.literalEndpoints()), &ignored);
    }
    bool up = co_await m_setup->bringUp(plan, whyNot);
    if (!self)
        co_return false;
    if (up && killSwitch) {
        if (!m_killSwitch.apply(killSwitchSpec(plan, m_setup->endpoints()), whyNot)) {
            // Asked for and not to be had: no tunnel the user believes guarded.
            co_await m_setup->tearDown();
            if (!self)
                co_return false;
            up = false;
        }
    } else if (up && wasBlocking) {
        m_killSwitch.lift();
    }
    std::fprintf(stderr, "tirvo-tunneld: %s set up %s (+%lld ms)\n", qPrintable(m_interface), up ? "finished" : "failed",
                 m_sinceRequest.elapsed());
    if (!up) {
        m_blocking = m_killSwitch.present();
        setStage(TunnelStage::Disconnected);
        co_return false;
    }
    m_killSwitchArmed = killSwitch;
    m_gap = {};
    m_lastPollBootMs = 0;
    m_way = co_await m_setup->followNetwork();
    if (!self)
        co_return false;
    m_tunnelUp = true;
    m_peerKey = QByteArray::fromBase64(config.firstPeerPublicKey.toLatin1());
    m_traffic.reset();
    // The keepalive went out as the link came up; its handshake may be in already.
    schedulePoll(0);
    co_return true;
}

QCoro::Task<> TunnelDaemon::stop(bool keepBlocking, const void *client, unsigned uid)
{
    // A stop already waiting carries out every stop asked for meanwhile: a user's own (which
    // lifts the kill switch) outweighs one the client made on its own.
    if (m_waitingStop) {
        *m_waitingStop = *m_waitingStop && keepBlocking;
        co_return;
    }
    QPointer<TunnelDaemon> self(this);
    const auto keeps = std::make_shared<bool>(keepBlocking);
    m_waitingStop = keeps;
    const auto turn = co_await m_turns.wait(RequestTurns::Kind::Stop, client, uid);
    if (!self)
        co_return;
    if (m_waitingStop == keeps)
        m_waitingStop.reset();
    if (turn)
        co_await stopHeld(*keeps);
}

QCoro::Task<> TunnelDaemon::stopHeld(bool keepBlocking)
{
    QPointer<TunnelDaemon> self(this);
    m_sinceRequest.start();
    co_await retryLeftovers();
    if (!self)
        co_return;
    if (m_tunnelUp) {
        setStage(TunnelStage::Disconnecting);
        co_await bringDown();
    } else if (m_setup && m_setup->hasLeftovers()) {
        // What the last stop could not undo is tried again.
        co_await m_setup->tearDown();
    }
    if (!self)
        co_return;
    // A stop the user asked for is no drop: the kill switch goes with the tunnel (or, while
    // it blocks, this is the user's way to lift it). A stop the client made on its own (the
    // device's session ended) is one: a kill switch that guarded the tunnel, or blocks
    // already, stays and blocks, as after a drop.
    const bool standing = m_killSwitch.present(); // one look at nftables' tables
    const bool block = keepBlocking && standing && (m_killSwitchArmed || m_blocking);
    if (!block && standing)
        m_killSwitch.lift();
    m_killSwitchArmed = false;
    m_blocking = block;
    setStage(TunnelStage::Disconnected);
}

QCoro::Task<> TunnelDaemon::bringDown()
{
    QPointer<TunnelDaemon> self(this);
    m_pollTimer.stop();
    if (m_setup)
        co_await m_setup->tearDown();
    if (!self)
        co_return;
    m_tunnelUp = false;
    m_failedReads = 0;
    m_gap = {};
    m_lastPollBootMs = 0;
    m_way = {};
}

QCoro::Task<> TunnelDaemon::onLost()
{
    m_pollTimer.stop();
    // Unasked: the kill switch, standing since the tunnel came up, now blocks.
    if (m_tunnelUp && m_killSwitchArmed)
        m_blocking = m_killSwitch.present();
    // Clients learn it before the clean-up, which may wait for a running request.
    if (m_tunnelUp && m_stage != TunnelStage::Disconnecting && m_stage != TunnelStage::Disconnected)
        setStage(TunnelStage::Disconnecting);
    QPointer<TunnelDaemon> self(this);
    const auto hold = co_await m_lock.acquire();
    if (!self)
        co_return;
    if (m_tunnelUp) {
        std::fprintf(stderr, "tirvo-tunneld: %s lost its engine or link; cleaning up\n", qPrintable(m_interface));
        co_await bringDown();
        if (!self)
            co_return;
        m_killSwitchArmed = false;
        setStage(TunnelStage::Disconnected);
    }
}

QCoro::Task<> TunnelDaemon::shutdown()
{
    // Nothing waiting gets its turn any more, and nothing asked later: the stop comes right
    // after the operation under way.
    QPointer<TunnelDaemon> self(this);
    m_turns.end();
    const auto hold = co_await m_lock.acquire(OperationLock::Turn::Next);
    if (!self)
        co_return;
    co_await stopHeld(false);
}

QCoro::Task<> TunnelDaemon::prepareToBeReplaced()
{
    QPointer<TunnelDaemon> self(this);
    auto hold = co_await m_lock.acquire(OperationLock::Turn::Next);
    if (!self)
        co_return;
    // Kept past this task: no request may run while the process becomes the next helper.
    m_replacementHold = std::move(hold);
    m_pollTimer.stop();
}

void TunnelDaemon::resume()
{
    m_replacementHold = {};
    schedulePoll(0);
}

std::optional<TunnelStage> TunnelDaemon::stageAfterPoll(TunnelStage current, qint64 now, qint64 handshake,
                                                        qint64 staleAfter)
{
    // WireGuard renews a session every two minutes while it carries traffic (our keepalive
    // makes sure it does); past three minutes without a handshake the tunnel is stale.
    if (handshake <= 0)
        return std::nullopt;
    const bool stale = now - handshake > staleAfter;
    if (stale && current == TunnelStage::Connected)
        return TunnelStage::Reconnect;
    if (!stale && current != TunnelStage::Connected)
        return TunnelStage::Connected;
    return std::nullopt;
}

int TunnelDaemon::pollDelayMs(TunnelStage stage, qint64 connectingForMs)
{
    if (stage == TunnelStage::Connected || stage == TunnelStage::Reconnect)
        return kConnectedPollMs;
    return connectingForMs < kHandshakeWatchForMs ? kHandshakeWatchMs : kSlowHandshakeWatchMs;
}

void TunnelDaemon::schedulePoll(int delayMs)
{
    if (m_tunnelUp)
        m_pollTimer.start(delayMs);
}

void TunnelDaemon::poll()
{
    // Asleep or stopped for a while: the network may have changed with nobody told (the
    // kernel's queue of announcements has a bottom), and the session may have gone stale.
    const qint64 bootNow = bootClockMs();
    const qint64 pausedMs = m_lastPollBootMs > 0 ? bootNow - m_lastPollBootMs : 0;
    m_lastPollBootMs = bootNow;
    if (pausedMs > kPausedAfterMs && m_tunnelUp) {
        std::fprintf(stderr, "tirvo-tunneld: %s was paused for %lld s; looking at the network again\n",
                     qPrintable(m_interface), pausedMs / 1000);
        runDetached(followNetwork(true));
    }
    if (!m_tunnelUp || !m_setup || m_lock.isHeld() || m_polling)
        return schedulePoll(pollDelayMs(m_stage, m_connecting.elapsed()));
    runDetached(pollEngine());
}

void TunnelDaemon::onNetworkChanged()
{
    if (m_tunnelUp && !m_followQueued) {
        m_followQueued = true;
        runDetached(followNetwork(false));
    }
}

QCoro::Task<> TunnelDaemon::followNetwork(bool force)
{
    QPointer<TunnelDaemon> self(this);
    const auto hold = co_await m_lock.acquire();
    if (!self)
        co_return;
    // Changes that come while this one looks queue the next look.
    if (!force)
        m_followQueued = false;
    if (!m_tunnelUp || !m_setup)
        co_return;
    const TunnelSetup::NetworkView way = co_await m_setup->followNetwork();
    if (!self || !m_tunnelUp)
        co_return;
    if (way == m_way && !force)
        co_return;
    const bool changed = way != m_way;
    m_way = way;
    std::fprintf(stderr, "tirvo-tunneld: %s: %s (+%lld ms since the last request)\n", qPrintable(m_interface),
                 !way.reachable ? "no way to the endpoint now"
                         : changed ? "the way to the endpoint changed; asking for a fresh session"
                                   : "asking for a fresh session after the pause",
                 m_sinceRequest.isValid() ? m_sinceRequest.elapsed() : 0LL);
    beginGap(way.reachable);
    if (way.reachable) {
        m_gap.renewed.start();
        ++m_gap.renewals;
        if (!co_await m_setup->renewSession() && self)
            std::fprintf(stderr, "tirvo-tunneld: %s: a fresh session could not be asked for\n", qPrintable(m_interface));
        if (!self)
            co_return;
    }
    schedulePoll(0);
}

void TunnelDaemon::beginGap(bool reachable)
{
    // A handshake counts from the latest change on, and the grace before Reconnect shows
    // with it.
    m_gap.active = true;
    m_gap.reachable = reachable;
    m_gap.sinceMs = QDateTime::currentMSecsSinceEpoch();
    m_gap.timer.start();
    m_gap.renewals = 0;
}

QCoro::Task<> TunnelDaemon::renewSession()
{
    QPointer<TunnelDaemon> self(this);
    const auto hold = co_await m_lock.acquire();
    if (!self || !m_tunnelUp || !m_setup)
        co_return;
    m_gap.renewed.start();
    ++m_gap.renewals;
    co_await m_setup->renewSession();
}

qint64 TunnelDaemon::renewAfterMs(int renewals)
{
    return std::min<qint64>(qint64(1000) << std::clamp(renewals - 1, 0, 4), 15000);
}

QCoro::Task<> TunnelDaemon::pollEngine()
{
    // Asked of the engine directly, a socket or netlink exchange with a deadline; the loop
    // serves other clients meanwhile.
    QPointer<TunnelDaemon> self(this);
    TunnelSetup *setup = m_setup.get();
    m_polling = true;
    const auto peers = co_await setup->readPeers();
    if (!self)
        co_return;
    m_polling = false;
    if (!m_tunnelUp || m_setup.get() != setup)
        co_return; // taken down, or replaced, while it was asked
    if (!peers) {
        // An engine that no longer answers (gone, stopped, stuck) no longer carries traffic:
        // not connected at once, lost when it stays silent.
        ++m_failedReads;
        if (!m_setup->linkExists() || m_failedReads >= kLostAfterFailedReads) {
            runDetached(onLost());
            co_return;
        }
        if (m_stage == TunnelStage::Connected)
            setStage(TunnelStage::Reconnect);
        co_return schedulePoll(kRetryReadMs);
    }
    m_failedReads = 0;
    const PeerState *peer = nullptr;
    for (const PeerState &candidate : *peers) {
        if (candidate.publicKey == m_peerKey)
            peer = &candidate;
    }
    if (peer) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const qint64 handshake = peer->lastHandshake;
        const bool fresh = handshake > 0 && now - handshake <= m_options.staleAfterSeconds;
        if (m_gap.active && handshake > 0 && peer->lastHandshakeMs() >= m_gap.sinceMs) {
            m_gap.active = false;
            std::fprintf(stderr, "tirvo-tunneld: %s has a fresh handshake on the new way\n", qPrintable(m_interface));
        }
        std::optional<TunnelStage> next;
        if (!m_gap.active) {
            next = stageAfterPoll(m_stage, now, handshake, m_options.staleAfterSeconds);
        } else if (m_stage == TunnelStage::Connected
                   && (!fresh || m_gap.timer.elapsed() >= (m_gap.reachable ? kHandshakeGraceMs : kNoWayGraceMs))) {
            next = TunnelStage::Reconnect;
        }
        const TunnelStage after = next.value_or(m_stage);
        bool blocking = m_blocking;
        if (after == TunnelStage::Connected) {
            blocking = false;
        } else if (after == TunnelStage::Reconnect && !fresh) {
            // Handshakes lost past the limit: a drop nobody asked for. A fresh session is asked
            // for at once where there is a way to the endpoint.
            if (m_killSwitchArmed)
                blocking = m_killSwitch.present();
            if (!m_gap.active) {
                beginGap(m_way.reachable);
                if (m_gap.reachable)
                    runDetached(renewSession());
            }
        }
        if (next) {
            m_blocking = blocking; // told with the stage
            setStage(*next);
        } else {
            setBlocking(blocking);
        }
        if (!next && m_gap.active && m_gap.reachable && m_gap.renewed.isValid()
            && m_gap.renewed.elapsed() >= renewAfterMs(m_gap.renewals))
            runDetached(renewSession());
        if (const auto speeds = m_traffic.add(peer->rxBytes, peer->txBytes, m_clock.elapsed()))
            m_server.broadcast({{protocol::kEvent, protocol::kEventTraffic},
                                {protocol::kDownloadSpeed, speeds->downloadKiBps},
                                {protocol::kUploadSpeed, speeds->uploadKiBps}});
    }
    schedulePoll(pollDelayMs(m_stage, m_connecting.elapsed()));
}

} // namespace tirvo::tunneld
