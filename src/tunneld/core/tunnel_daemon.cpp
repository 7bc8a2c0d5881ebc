#include "tunneld/core/tunnel_daemon.h"

#include "common/run_detached.h"
#include "protocol/json_members.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>

#include <array>
#include <cstdio>
#include <limits>
#include <string_view>

namespace tirvo::tunneld {

namespace {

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

} // namespace

TunnelDaemon::TunnelDaemon(Options options, std::unique_ptr<TunnelPlatform> platform, QObject *parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_platform(std::move(platform)),
      m_server(ControlServer::Access{m_options.allowedUids, m_options.allowedGids}),
      m_watch(*m_platform, m_lock, m_sinceRequest, m_options.staleAfterSeconds)
{
    // A client that comes later (a new window) learns the present stage at once.
    m_server.greeting = [this] { return stageEvent(m_stage, m_blocking); };
    connect(&m_platform->networkChanges(), &NetworkChanges::changed, &m_watch, &TunnelWatch::onNetworkChanged);
    connect(&m_watch, &TunnelWatch::looked, this, &TunnelDaemon::onLooked);
    connect(&m_watch, &TunnelWatch::lost, this, [this] { runDetached(onLost()); });
    connect(&m_watch, &TunnelWatch::traffic, this, [this](TrafficMeter::Speeds speeds) {
        m_server.broadcast({{protocol::kEvent, protocol::kEventTraffic},
                            {protocol::kDownloadSpeed, speeds.downloadKiBps},
                            {protocol::kUploadSpeed, speeds.uploadKiBps}});
    });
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
    if (!m_platform->prepare(error))
        return false;
    if (!m_platform->makePrivateFolder(m_options.stateDir)) {
        *error = QStringLiteral("cannot create %1").arg(m_options.stateDir);
        return false;
    }
    if (!m_server.listen(m_options.socketPath, error))
        return false;
    if (!m_platform->networkChanges().start())
        std::fprintf(stderr, "tirvo-tunneld: the network's changes cannot be had: a tunnel will not "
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
        auto setup = makeLink(name);
        const bool recovered = co_await setup->recover();
        if (!self)
            co_return;
        if (recovered) {
            if (!m_tunnelUp) {
                std::fprintf(stderr, "tirvo-tunneld: %s taken over from its record\n", qPrintable(name));
                m_interface = name;
                m_link = std::move(setup);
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
    if (!m_platform->killSwitch().present())
        return;
    if (!m_platform->killSwitch().recordedThisBoot()) {
        std::fprintf(stderr, "tirvo-tunneld: a kill switch table of no record of this boot is lifted\n");
        m_platform->killSwitch().lift();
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

KillSwitchSpec TunnelDaemon::killSwitchSpec(const TunnelPlan &plan, const QList<QHostAddress> &endpoints) const
{
    KillSwitchSpec spec;
    spec.interfaceName = m_interface;
    spec.endpoints = endpoints;
    spec.tunnelled = plan.tunnelledPrefixes();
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

std::unique_ptr<TunnelLink> TunnelDaemon::makeLink(const QString &interfaceName)
{
    auto link = m_platform->makeLink(interfaceName, QDir(m_options.stateDir).filePath(interfaceName + u".json"_qs));
    connect(link.get(), &TunnelLink::lost, this, [this] { runDetached(onLost()); });
    return link;
}

void TunnelDaemon::setStage(TunnelStage stage)
{
    // One journal line per stage, with the time since the last start or stop request.
    const QString subject = m_interface.isEmpty() ? u"the tunnel"_qs : m_interface;
    std::fprintf(stderr, "tirvo-tunneld: %s %s (+%lld ms)\n", qPrintable(subject),
                 qPrintable(tunnelStageName(stage)), m_sinceRequest.isValid() ? m_sinceRequest.elapsed() : 0LL);
    m_watch.setStage(stage);
    m_stage = stage;
    m_server.broadcast(stageEvent(stage, m_blocking));
}

QCoro::Task<> TunnelDaemon::handle(QPointer<QLocalSocket> client, Json request)
{
    QPointer<TunnelDaemon> self(this);
    const Json id = request[protocol::kId];
    // Every request is answered, a malformed one with an error.
    const std::string op = json::stringMember(request, protocol::kOp).value_or(std::string());
    Json answer;
    try {
        if (const auto why = refusal(request)) {
            answer = failure(*why);
        } else if (const Operation operation = operationFor(op)) {
            Request call;
            call.client = client;
            call.who = client.data();
            call.uid = ControlServer::uidOf(client).value_or(std::numeric_limits<unsigned>::max());
            call.json = std::move(request);
            std::optional<Json> given = co_await (this->*operation)(std::move(call));
            if (!given)
                co_return;
            answer = std::move(*given);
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

TunnelDaemon::Operation TunnelDaemon::operationFor(const std::string &op)
{
    static const std::array<std::pair<std::string_view, Operation>, 4> kOperations{{
            {protocol::kOpInitialize, &TunnelDaemon::runInitialize},
            {protocol::kOpStart, &TunnelDaemon::runStart},
            {protocol::kOpProbe, &TunnelDaemon::runProbe},
            {protocol::kOpStop, &TunnelDaemon::runStop},
    }};
    for (const auto &[name, operation] : kOperations) {
        if (name == op)
            return operation;
    }
    return nullptr;
}

QCoro::Task<std::optional<TunnelDaemon::Json>> TunnelDaemon::runInitialize(Request request)
{
    co_return co_await initialize(
            QString::fromStdString(json::stringMember(request.json, protocol::kInterface).value_or(std::string())),
            request.who, request.uid);
}

QCoro::Task<std::optional<TunnelDaemon::Json>> TunnelDaemon::runStart(Request request)
{
    co_return co_await start(QString::fromStdString(*json::stringMember(request.json, protocol::kConfig)),
                             *json::optionalBoolMember(request.json, protocol::kKillSwitch, false), request.who,
                             request.uid);
}

QCoro::Task<std::optional<TunnelDaemon::Json>> TunnelDaemon::runProbe(Request request)
{
    // No lock: it changes nothing on the machine, and may run beside a start.
    co_return co_await probe(request.client, std::move(request.json));
}

QCoro::Task<std::optional<TunnelDaemon::Json>> TunnelDaemon::runStop(Request request)
{
    // Taken at once; the stages tell the rest.
    m_server.reply(request.client, withId(success(), request.json[protocol::kId]));
    co_await stop(*json::optionalBoolMember(request.json, protocol::kKeepBlocking, false), request.who, request.uid);
    co_return std::nullopt;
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
    const QList<std::optional<double>> roundTrips =
            co_await m_platform->roundTrips(std::get<QList<QHostAddress>>(std::move(hosts)));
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
    const auto peers = co_await m_link->readPeers();
    if (!self)
        co_return;
    m_tunnelUp = true;
    // A named key: GCC 12 mishandles a conditional's temporary as a coroutine's argument.
    QByteArray peerKey;
    if (peers && !peers->isEmpty())
        peerKey = peers->first().publicKey;
    co_await m_watch.begin(m_link.get(), peerKey);
    if (!self)
        co_return;
    // The engine's own report says where it stands: the watch starts at once.
    setStage(TunnelStage::Connecting);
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
        m_link = makeLink(m_interface);
        // A tunnel that outlived an earlier run of the helper is taken over from its record,
        // or cleaned up when it has gone.
        const bool recovered = co_await m_link->recover();
        if (!self)
            co_return failure("the helper is ending");
        if (recovered) {
            co_await adoptRecoveredTunnel();
            if (!self)
                co_return failure("the helper is ending");
            settleKillSwitch();
        } else if (m_link->linkExists()) {
            // Somebody else's interface of that name: never ours to touch.
            m_link.reset();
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
    TunnelPlan plan;
    try {
        plan = ConfigPolicy::check(config);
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
    const bool up = co_await bringUp(plan, killSwitch, &whyNot);
    if (!self)
        co_return failure("the helper is ending");
    co_return startAnswer(up, up ? std::string() : whyNot.toStdString());
}

QCoro::Task<bool> TunnelDaemon::bringUp(TunnelPlan plan, bool killSwitch, QString *whyNot)
{
    // The user is connecting again: what the screen said of the block no longer holds, though
    // the block itself stays until the new tunnel stands.
    m_blocking = false;
    setStage(TunnelStage::Preparing);
    setStage(TunnelStage::Connecting);
    QPointer<TunnelDaemon> self(this);
    const bool wasBlocking = m_platform->killSwitch().present();
    if (wasBlocking) {
        // The new endpoints get through the block before the first handshake goes out.
        QString ignored;
        m_platform->killSwitch().apply(killSwitchSpec(plan, plan.literalEndpoints()), &ignored);
    }
    bool up = co_await m_link->bringUp(plan, whyNot);
    if (!self)
        co_return false;
    if (up && killSwitch) {
        if (!m_platform->killSwitch().apply(killSwitchSpec(plan, m_link->endpoints()), whyNot)) {
            // Asked for and not to be had: no tunnel the user believes guarded.
            co_await m_link->tearDown();
            if (!self)
                co_return false;
            up = false;
        }
    } else if (up && wasBlocking) {
        m_platform->killSwitch().lift();
    }
    std::fprintf(stderr, "tirvo-tunneld: %s set up %s (+%lld ms)\n", qPrintable(m_interface), up ? "finished" : "failed",
                 m_sinceRequest.elapsed());
    if (!up) {
        m_blocking = m_platform->killSwitch().present();
        setStage(TunnelStage::Disconnected);
        co_return false;
    }
    m_killSwitchArmed = killSwitch;
    const QByteArray peerKey = QByteArray::fromBase64(plan.firstPeerPublicKey().toLatin1());
    co_await m_watch.begin(m_link.get(), peerKey);
    if (!self)
        co_return false;
    m_tunnelUp = true;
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
    } else if (m_link && m_link->hasLeftovers()) {
        // What the last stop could not undo is tried again.
        co_await m_link->tearDown();
    }
    if (!self)
        co_return;
    // A stop the user asked for is no drop: the kill switch goes with the tunnel (or, while
    // it blocks, this is the user's way to lift it). A stop the client made on its own (the
    // device's session ended) is one: a kill switch that guarded the tunnel, or blocks
    // already, stays and blocks, as after a drop.
    const bool standing = m_platform->killSwitch().present(); // one look at nftables' tables
    const bool block = keepBlocking && standing && (m_killSwitchArmed || m_blocking);
    if (!block && standing)
        m_platform->killSwitch().lift();
    m_killSwitchArmed = false;
    m_blocking = block;
    setStage(TunnelStage::Disconnected);
}

QCoro::Task<> TunnelDaemon::bringDown()
{
    QPointer<TunnelDaemon> self(this);
    m_watch.end();
    if (m_link)
        co_await m_link->tearDown();
    if (!self)
        co_return;
    m_tunnelUp = false;
}

QCoro::Task<> TunnelDaemon::onLost()
{
    m_watch.pause();
    // Unasked: the kill switch, standing since the tunnel came up, now blocks.
    if (m_tunnelUp && m_killSwitchArmed)
        m_blocking = m_platform->killSwitch().present();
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

void TunnelDaemon::onLooked(std::optional<TunnelStage> next, bool handshakesLost)
{
    const TunnelStage after = next.value_or(m_stage);
    bool blocking = m_blocking;
    if (after == TunnelStage::Connected)
        blocking = false;
    else if (handshakesLost && m_killSwitchArmed)
        blocking = m_platform->killSwitch().present();
    if (next) {
        m_blocking = blocking; // told with the stage
        setStage(*next);
    } else {
        setBlocking(blocking);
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
    m_watch.pause();
}

void TunnelDaemon::resume()
{
    m_replacementHold = {};
    m_watch.resume();
}

} // namespace tirvo::tunneld
