/*
 * Serves newline-ended JSON requests from allowed local users and drives one WireGuard tunnel for
 * them. A line goes from onReadyRead to handle, which runs initialize, start or stop and answers
 * with the request's id; stages and traffic go out to the allowed clients as events. These
 * operations suspend while tools run, so acquire and release let one at a time bring the tunnel up
 * or down or replace its setup. While the tunnel is up, a single-shot timer polls `wg`, derives
 * the stage from the last handshake and is started again when the poll is done. start needs an
 * earlier initialize.
 */
#include "tunneld/tunnel_daemon.h"

#include "tunneld/peer_credentials.h"
#include "tunneld/process_runner.h"

#include <QCoro/QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>

#include <cstdio>

namespace tirvo::tunneld {

namespace {

// A line longer than this is no request of ours.
constexpr qsizetype kMaxLineBytes = 1024 * 1024;
constexpr int kConnectingPollMs = 100;
constexpr int kConnectedPollMs = 1000;

// One message per line is the framing: dump escapes newlines inside strings, so the one added here
// is the only line end. With the replace handler, bytes that are not UTF-8 become a replacement
// character instead of throwing.
QByteArray line(const nlohmann::json &message)
{
    return QByteArray::fromStdString(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + '\n';
}

// Replies are built outside the coroutines: GCC 12 miscompiles braced JSON literals there.
nlohmann::json failure(const std::string &error)
{
    return {{"ok", false}, {"error", error}};
}

nlohmann::json failure(const char *error)
{
    return failure(std::string(error));
}

nlohmann::json success()
{
    return {{"ok", true}};
}

// `ok` says the request was carried through, `accepted` whether the tunnel was set up. A setup
// that fails gives ok true, accepted false and the reason, while a configuration the policy
// refuses is answered through failure() with ok false.
nlohmann::json startAnswer(bool accepted, const std::string &error)
{
    nlohmann::json answer{{"ok", true}, {"accepted", accepted}};
    if (!error.empty())
        answer["error"] = error;
    return answer;
}

nlohmann::json withId(nlohmann::json answer, const nlohmann::json &id)
{
    answer["id"] = id;
    return answer;
}


} // namespace

TunnelDaemon::TunnelDaemon(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
    m_pollTimer.setSingleShot(true);
    connect(&m_pollTimer, &QTimer::timeout, this, [this] { poll(); });
    connect(&m_server, &QLocalServer::newConnection, this, &TunnelDaemon::onNewConnection);
}

TunnelDaemon::~TunnelDaemon() = default;

bool TunnelDaemon::listen(QString *error)
{
    const QFileInfo socket(m_options.socketPath);
    // Looked up before mkpath, since afterwards a folder made here cannot be told from one that
    // was already there.
    const bool socketFolderExisted = QFileInfo::exists(socket.absolutePath());
    const bool configFolderExisted = QFileInfo::exists(m_options.configDir);
    if (!QDir().mkpath(socket.absolutePath()) || !QDir().mkpath(m_options.configDir)) {
        *error = QStringLiteral("cannot create %1 or %2").arg(socket.absolutePath(), m_options.configDir);
        return false;
    }
    // Clients reach the socket; only root reads the configurations. Only folders made here
    // get a mode: a folder that was there (a shared /tmp, say) keeps its own.
    if (!socketFolderExisted) {
        QFile::setPermissions(socket.absolutePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                      | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                      | QFileDevice::ReadOther | QFileDevice::ExeOther);
    }
    if (!configFolderExisted)
        QFile::setPermissions(m_options.configDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (!QFileInfo::exists(m_options.stateDir)) {
        if (!QDir().mkpath(m_options.stateDir)) {
            *error = QStringLiteral("cannot create %1").arg(m_options.stateDir);
            return false;
        }
        QFile::setPermissions(m_options.stateDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // A socket left by a helper that has gone is replaced; one that still answers belongs
    // to a running helper, whose clients and tunnel must not be taken from it.
    {
        // The socket file alone does not show whether a helper still runs, so a connection is
        // tried for up to a second. This has to come before removeServer, which deletes the file
        // even under a running helper.
        QLocalSocket probe;
        probe.connectToServer(m_options.socketPath);
        if (probe.waitForConnected(1000)) {
            probe.abort();
            *error = QStringLiteral("another helper is already listening on %1").arg(m_options.socketPath);
            return false;
        }
    }
    QLocalServer::removeServer(m_options.socketPath);
    // Anyone may connect; who may stay is decided by the peer's credentials.
    m_server.setSocketOptions(QLocalServer::WorldAccessOption);
    if (!m_server.listen(m_options.socketPath)) {
        *error = m_server.errorString();
        return false;
    }

    return true;
}

QProcessEnvironment TunnelDaemon::toolEnvironment() const
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
    return env;
}

// The record is named after the interface, so wg0 has `wg0.json` in the state folder. A later run
// of the helper finds it there by the same name in recover().
std::unique_ptr<TunnelSetup> TunnelDaemon::makeSetup(const QString &interfaceName)
{
    TunnelSetup::Tools tools;
    tools.ip = m_options.ip;
    tools.wg = m_options.wg;
    tools.environment = toolEnvironment();
    auto setup = std::make_unique<TunnelSetup>(interfaceName, QDir(m_options.stateDir).filePath(interfaceName + u".json"_qs),
                                               m_options.configDir, tools, m_options.blockIpv6Leaks);
    connect(setup.get(), &TunnelSetup::lost, this, [this] { onLost(); });
    return setup;
}

void TunnelDaemon::onNewConnection()
{
    while (QLocalSocket *client = m_server.nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        const auto peer = peerCredentials(*client);
        if (!peer || !isAllowedPeer(*peer, m_options.allowedUids, m_options.allowedGids)) {
            client->write(line({{"event", "refused"}, {"error", "This user may not control the VPN tunnel."}}));
            client->flush();
            client->disconnectFromServer();
            continue;
        }
        client->setProperty("tirvo_allowed", true);
        connect(client, &QLocalSocket::readyRead, this, [this, client] { onReadyRead(client); });
        // A client that comes later (a new window) learns the present stage at once.
        client->write(line({{"event", "stage"}, {"stage", tunnelStageName(m_stage).toStdString()}}));
    }
}

void TunnelDaemon::onReadyRead(QLocalSocket *client)
{
    while (client->canReadLine()) {
        // One byte above the limit leaves room for the newline: 1048576 bytes and a newline still
        // pass, while with one byte more the piece read does not end in a newline.
        const QByteArray bytes = client->readLine(kMaxLineBytes + 1);
        if (!bytes.endsWith('\n')) {
            client->disconnectFromServer(); // longer than any request
            return;
        }
        Json request = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
        if (!request.is_object() || !request.contains("id") || !request["id"].is_number_integer()) {
            reply(client, {{"ok", false}, {"error", "malformed request"}});
            continue;
        }
        handle(client, std::move(request));
    }
    // canReadLine() stays false for a line that has not ended, so the loop above never measures
    // it; without this check its buffered bytes could grow without limit.
    if (client->bytesAvailable() > kMaxLineBytes)
        client->disconnectFromServer();
}

// A request may outlive its client: handle() holds a QPointer, which is null once the socket has
// been deleted, and the answer is then dropped.
void TunnelDaemon::reply(QLocalSocket *client, const Json &message)
{
    if (client && client->state() == QLocalSocket::ConnectedState)
        client->write(line(message));
}

// QLocalServer is the parent of the sockets it hands out, so its children serve as the client
// list. Refused sockets are among them until they are deleted, which is why the property is
// checked.
void TunnelDaemon::broadcast(const Json &event)
{
    const QByteArray bytes = line(event);
    for (QLocalSocket *client : m_server.findChildren<QLocalSocket *>()) {
        if (client->property("tirvo_allowed").toBool() && client->state() == QLocalSocket::ConnectedState)
            client->write(bytes);
    }
}

void TunnelDaemon::setStage(TunnelStage stage)
{
    // One journal line per stage, with the time since the last start or stop request.
    std::fprintf(stderr, "tirvo-tunneld: %s %s (+%lld ms)\n", qPrintable(m_interface),
                 qPrintable(tunnelStageName(stage)), m_sinceRequest.isValid() ? m_sinceRequest.elapsed() : 0LL);
    m_stage = stage;
    broadcast({{"event", "stage"}, {"stage", tunnelStageName(stage).toStdString()}});
}

// Waits for the turn to change the tunnel. Several waiters can wake on one idle signal and the
// first to run sets m_busy, so the others must look again: a loop, not an if. Each path after it
// has to call release(), or later operations wait for good, and a caller that already has the turn
// must not call it again.
QCoro::Task<> TunnelDaemon::acquire()
{
    while (m_busy)
        co_await qCoro(this, &TunnelDaemon::idle);
    m_busy = true;
}

void TunnelDaemon::release()
{
    m_busy = false;
    emit idle();
}

QCoro::Task<> TunnelDaemon::handle(QPointer<QLocalSocket> client, Json request)
{
    const Json id = request["id"];
    // Every request is answered, a malformed one with an error.
    const auto opField = request.find("op");
    const std::string op = opField != request.end() && opField->is_string() ? opField->get<std::string>() : std::string();
    Json answer;
    try {
        if (op == "initialize") {
            // value() throws when the field is there but is not a string, as in {"interface": 5};
            // the catch below turns that into an error answer.
            answer = co_await initialize(QString::fromStdString(request.value("interface", std::string())));
        } else if (op == "start") {
            if (!request.contains("config") || !request["config"].is_string())
                answer = failure("start needs a configuration");
            else
                answer = co_await start(QString::fromStdString(request["config"].get<std::string>()));
        } else if (op == "stop") {
            // Taken at once; the stages tell the rest.
            reply(client, withId(success(), id));
            co_await stop();
            co_return;
        } else {
            answer = failure("unknown request");
        }
    } catch (const std::exception &e) {
        answer = failure(e.what());
    }
    reply(client, withId(std::move(answer), id));
}

// Adopts an interface name and any tunnel recorded under it. Called again with the same name while
// the tunnel is up, it changes nothing and returns the present stage; another name is refused
// then, because m_setup and m_interface belong to the running tunnel.
QCoro::Task<TunnelDaemon::Json> TunnelDaemon::initialize(QString interfaceName)
{
    if (!ConfigPolicy::isValidInterfaceName(interfaceName))
        co_return failure("invalid interface name");
    co_await acquire();
    if (m_tunnelUp && interfaceName != m_interface) {
        release();
        co_return failure("another tunnel is up");
    }
    if (!m_tunnelUp) {
        m_interface = interfaceName;
        m_setup = makeSetup(m_interface);
        // A tunnel that outlived an earlier run of the helper is taken over from its record,
        // or cleaned up when it has gone.
        if (co_await m_setup->recover()) {
            const QStringList showPeers{QStringLiteral("show"), m_interface, QStringLiteral("peers")};
            const ProcessResult shown = co_await runProcess(m_options.wg, showPeers, toolEnvironment());
            // `wg` prints one key per line, and the first becomes the peer that poll() follows.
            // With no output the key is empty and matches no peer line.
            m_peerKey = QString::fromUtf8(shown.output.trimmed().split('\n').value(0));
            m_tunnelUp = true;
            setStage(TunnelStage::Connecting);
            schedulePoll();
        } else if (m_setup->linkExists()) {
            // Somebody else's interface of that name: never ours to touch.
            m_setup.reset();
            // With the name cleared, a later start() answers `not initialised` instead of reaching
            // for the setup just dropped.
            m_interface.clear();
            release();
            co_return failure(QStringLiteral("an interface named %1 already exists and is not this helper's tunnel")
                                      .arg(interfaceName)
                                      .toStdString());
        }
    }
    release();
    Json answer = success();
    answer["stage"] = tunnelStageName(m_stage).toStdString();
    co_return answer;
}

QCoro::Task<TunnelDaemon::Json> TunnelDaemon::start(QString config)
{
    if (m_interface.isEmpty())
        co_return failure("not initialised");
    ConfigPolicy::Checked checked;
    try {
        // Checked before the old tunnel is taken down, so a refused configuration leaves a running
        // one up.
        checked = ConfigPolicy::check(config);
    } catch (const PolicyError &e) {
        co_return failure(e.message().toStdString());
    }

    co_await acquire();
    m_sinceRequest.start();
    if (m_tunnelUp)
        co_await bringDown();
    QString whyNot;
    const bool up = co_await bringUp(checked, &whyNot);
    release();
    co_return startAnswer(up, up ? std::string() : whyNot.toStdString());
}

// The caller has the turn, and no tunnel is up. True means that the link, addresses, routes and
// name servers are set, not that the peer has answered: the stage stays Connecting until poll()
// sees a handshake.
QCoro::Task<bool> TunnelDaemon::bringUp(ConfigPolicy::Checked config, QString *whyNot)
{
    setStage(TunnelStage::Preparing);
    setStage(TunnelStage::Connecting);
    const bool up = co_await m_setup->bringUp(TunnelPlan::from(config), whyNot);
    std::fprintf(stderr, "tirvo-tunneld: %s set up %s (+%lld ms)\n", qPrintable(m_interface), up ? "finished" : "failed",
                 m_sinceRequest.elapsed());
    if (!up) {
        setStage(TunnelStage::Disconnected);
        co_return false;
    }
    m_tunnelUp = true;
    m_peerKey = config.firstPeerPublicKey;
    // -1 means no earlier reading, so the first poll takes a baseline and reports no speed.
    m_lastRx = m_lastTx = -1;
    if (!config.hasPersistentKeepalive) {
        // WireGuard shakes hands only when there is something to send; a keepalive sends
        // at once, so Connected means a real handshake, and keeps the session fresh.
        const QStringList keepalive{QStringLiteral("set"), m_interface, QStringLiteral("peer"), m_peerKey,
                                    QStringLiteral("persistent-keepalive"), QStringLiteral("25")};
        co_await runProcess(m_options.wg, keepalive, toolEnvironment());
    }
    schedulePoll();
    co_return true;
}

// Disconnected is announced even when no tunnel was up, so a client that asked for a stop still
// gets a final stage.
QCoro::Task<> TunnelDaemon::stop()
{
    co_await acquire();
    m_sinceRequest.start();
    if (m_tunnelUp) {
        setStage(TunnelStage::Disconnecting);
        co_await bringDown();
    }
    setStage(TunnelStage::Disconnected);
    release();
}

// The caller has the turn. The timer is stopped first so that a pending poll does not fire during
// the teardown; m_tunnelUp falls only when that is done.
QCoro::Task<> TunnelDaemon::bringDown()
{
    m_pollTimer.stop();
    if (m_setup)
        co_await m_setup->tearDown();
    m_tunnelUp = false;
}

QCoro::Task<> TunnelDaemon::onLost()
{
    co_await acquire();
    // The setup's lost signal and poll() can both report the same loss, or a stop may have come
    // first. Whichever gets its turn later finds m_tunnelUp false and changes nothing.
    if (m_tunnelUp) {
        std::fprintf(stderr, "tirvo-tunneld: %s lost its engine or link; cleaning up\n", qPrintable(m_interface));
        co_await bringDown();
        setStage(TunnelStage::Disconnected);
    }
    release();
}

QCoro::Task<> TunnelDaemon::shutdown()
{
    co_await stop();
}

// Gives the stage to change to, or nothing to keep the current one. Times are in seconds since the
// epoch, and handshake 0 means none yet, so a new tunnel stays Connecting. An age equal to the
// limit still counts as fresh. Reconnect returns to Connected at the next fresh handshake, while
// an old handshake seen during Connecting changes nothing.
std::optional<TunnelStage> TunnelDaemon::stageAfterPoll(TunnelStage current, qint64 now, qint64 handshake)
{
    // WireGuard renews a session every two minutes while it carries traffic (our keepalive
    // makes sure it does); past three minutes without a handshake the tunnel is stale.
    if (handshake <= 0)
        return std::nullopt;
    const bool stale = now - handshake > kStaleAfterSeconds;
    if (stale && current == TunnelStage::Connected)
        return TunnelStage::Reconnect;
    if (!stale && current != TunnelStage::Connected)
        return TunnelStage::Connected;
    return std::nullopt;
}

void TunnelDaemon::schedulePoll()
{
    if (!m_tunnelUp)
        return;
    const bool connecting = m_stage != TunnelStage::Connected && m_stage != TunnelStage::Reconnect;
    m_pollTimer.start(connecting ? kConnectingPollMs : kConnectedPollMs);
}

QCoro::Task<> TunnelDaemon::poll()
{
    if (m_polling || !m_tunnelUp)
        co_return;
    m_polling = true;
    const QStringList dumpArgs{QStringLiteral("show"), m_interface, QStringLiteral("dump")};
    const ProcessResult dump = co_await runProcess(m_options.wg, dumpArgs, toolEnvironment(), 5000);
    m_polling = false;
    if (!m_tunnelUp)
        co_return;
    // A failed `wg` alone does not prove a loss, as it may just have run out of time; the link
    // must be gone too.
    if ((!dump.ran || dump.exitCode != 0) && m_setup && !m_setup->linkExists()) {
        co_await onLost();
        co_return;
    }

    // Peer lines: public-key psk endpoint allowed-ips latest-handshake rx tx keepalive
    qint64 handshake = 0, rx = 0, tx = 0;
    const QList<QByteArray> lines = dump.output.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].split('\t');
        if (f.size() >= 7 && QString::fromLatin1(f[0]) == m_peerKey) {
            handshake = f[4].toLongLong();
            rx = f[5].toLongLong();
            tx = f[6].toLongLong();
        }
    }

    if (const auto next = stageAfterPoll(m_stage, QDateTime::currentSecsSinceEpoch(), handshake))
        setStage(*next);

    if (m_lastRx < 0 || !m_sinceTraffic.isValid()) {
        m_lastRx = rx;
        m_lastTx = tx;
        m_sinceTraffic.start();
    } else if (m_sinceTraffic.elapsed() >= 1000) {
        const double seconds = m_sinceTraffic.restart() / 1000.0;
        const double down = std::max<qint64>(0, rx - m_lastRx) / 1024.0 / seconds;
        const double up = std::max<qint64>(0, tx - m_lastTx) / 1024.0 / seconds;
        m_lastRx = rx;
        m_lastTx = tx;
        broadcast({{"event", "traffic"}, {"downloadSpeed", down}, {"uploadSpeed", up}});
    }
    schedulePoll();
}

} // namespace tirvo::tunneld
