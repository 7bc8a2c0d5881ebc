/*
 * Accepts local connections, checks who is calling, and passes each client's newline-ended JSON
 * requests to onRequest, whose answers come back through reply. What is known of a client sits on
 * its socket as properties: whether it is allowed, its uid, and how many requests wait. Writing
 * stops once a client is no longer allowed, and overrunning a limit ends in drop. Sockets go by
 * deleteLater, so a dropped pointer stays usable until control is back in the event loop.
 */
#include "tunneld/core/control_server.h"

#include "protocol/helper_protocol.h"
#include "tunneld/core/peer_credentials.h"

#include <QLocalSocket>
#include <QVariant>

#include <algorithm>
#include <cstdio>

namespace tirvo::tunneld {

namespace {

constexpr auto kAllowed = "tirvo_allowed";
constexpr auto kWaiting = "tirvo_waiting"; // requests handed on and not yet answered
constexpr auto kUid = "tirvo_uid";
// While the socket is gone, it is tried again this often.
constexpr int kListenWatchMs = 1000;

} // namespace

ControlServer::ControlServer(Access access, QObject *parent) : ControlServer(std::move(access), Limits{}, parent) { }

ControlServer::ControlServer(Access access, Limits limits, QObject *parent)
    : QObject(parent), m_access(std::move(access)), m_limits(limits), m_server(makeClientListener(m_access))
{
    connect(m_server.get(), &ClientListener::newConnection, this, &ControlServer::onNewConnection);
    m_listenWatch.setInterval(kListenWatchMs);
    connect(&m_listenWatch, &QTimer::timeout, this, &ControlServer::relisten);
}

QByteArray ControlServer::line(const Json &message)
{
    // Compact output escapes line breaks inside strings, so a message is one line. Invalid UTF-8
    // is replaced, where the default handler would throw.
    return QByteArray::fromStdString(message.dump(-1, ' ', false, Json::error_handler_t::replace)) + '\n';
}

std::optional<ControlServer::Json> ControlServer::parseRequest(QByteArrayView line)
{
    // With exceptions off, text that is no JSON gives a discarded value, which is no object. An id
    // of 7 passes; 7.0 and "7" do not.
    Json request = Json::parse(line.begin(), line.end(), nullptr, false);
    const auto id = request.is_object() ? request.find(protocol::kId) : request.end();
    if (!request.is_object() || id == request.end() || !id->is_number_integer())
        return std::nullopt;
    return request;
}

std::optional<unsigned> ControlServer::uidOf(const QLocalSocket *client)
{
    const QVariant uid = client ? client->property(kUid) : QVariant();
    return uid.isValid() ? std::optional(uid.toUInt()) : std::nullopt;
}

bool ControlServer::listen(const QString &path, QString *error)
{
    if (!m_server->listen(path, error))
        return false;
    // Kept only after success: relisten does nothing while the path is empty.
    m_path = path;
    m_listenWatch.start();
    return true;
}

void ControlServer::relisten()
{
    // A listener closes for good when accepting fails (no descriptor left).
    if (m_server->isListening() || m_path.isEmpty())
        return;
    QString error;
    const QString path = m_path;
    if (listen(path, &error))
        std::fprintf(stderr, "tirvo-tunneld: listening again on %s\n", qPrintable(path));
    else
        std::fprintf(stderr, "tirvo-tunneld: cannot listen again on %s: %s\n", qPrintable(path), qPrintable(error));
}

void ControlServer::drop(QLocalSocket *client)
{
    // Cleared first, so that reply, broadcast and the loop in onReadyRead leave this client alone
    // from here. The counts go down later, when the socket is destroyed.
    client->setProperty(kAllowed, false);
    disconnect(client, &QLocalSocket::readyRead, this, nullptr);
    client->abort();
    client->deleteLater();
}

void ControlServer::refuse(QLocalSocket *client, const char *why)
{
    client->write(line({{protocol::kEvent, protocol::kEventRefused}, {protocol::kError, why}}));
    // Pushed out before abort, which throws away what is still in the write buffer.
    client->flush();
    client->abort();
    client->deleteLater();
}

void ControlServer::onNewConnection()
{
    while (QLocalSocket *client = m_server->nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        const auto peer = peerCredentials(*client);
        if (!peer || !isAllowedPeer(*peer, m_access.uids, m_access.gids)) {
            refuse(client, "This user may not control the VPN tunnel.");
            continue;
        }
        // The counters hold admitted clients only, and value() gives 0 for a new uid without
        // adding an entry.
        if (m_clients >= m_limits.clients || m_clientsOf.value(peer->uid) >= m_limits.clientsPerUser) {
            refuse(client, "Too many connections to the VPN tunnel helper.");
            continue;
        }
        ++m_clients;
        ++m_clientsOf[peer->uid];
        const unsigned uid = peer->uid;
        // Tied to destruction, which comes once however the client goes, so each admission is
        // counted down once.
        connect(client, &QObject::destroyed, this, [this, uid, client] {
            --m_clients;
            if (--m_clientsOf[uid] <= 0)
                m_clientsOf.remove(uid);
            if (onClientGone)
                onClientGone(client);
        });
        // The one byte over the limit lets onReadyRead tell an overlong line from one that just
        // fits.
        client->setReadBufferSize(m_limits.lineBytes + 1);
        client->setProperty(kAllowed, true);
        client->setProperty(kUid, uid);
        connect(client, &QLocalSocket::readyRead, this, [this, client] { onReadyRead(client); });
        if (greeting)
            reply(client, greeting());
    }
}

void ControlServer::onReadyRead(QLocalSocket *client)
{
    // Lines are taken whole: no line is longer than what the buffer may hold.
    while (client->canReadLine()) {
        const QByteArray bytes = client->readLine();
        std::optional<Json> request = parseRequest(bytes);
        if (!request) {
            reply(client, {{protocol::kOk, false}, {protocol::kError, "malformed request"}});
        } else {
            // Counted before the handler runs, since it may answer at once and reply counts down
            // again. With the limit at 16, a client with 16 unanswered requests is dropped on the
            // next.
            const int waiting = client->property(kWaiting).toInt() + 1;
            if (waiting > m_limits.waitingRequests)
                return drop(client);
            client->setProperty(kWaiting, waiting);
            if (onRequest)
                onRequest(client, std::move(*request));
        }
        if (!client->property(kAllowed).toBool())
            return; // dropped while answering
    }
    if (client->bytesAvailable() > m_limits.lineBytes)
        drop(client); // longer than any request
}

void ControlServer::reply(QLocalSocket *client, const Json &message)
{
    if (!client || !client->property(kAllowed).toBool() || client->state() != QLocalSocket::ConnectedState)
        return;
    // An answer to a request carries its id; the malformed-request error does not, as that line
    // never raised the count.
    if (message.contains(protocol::kId))
        client->setProperty(kWaiting, std::max(0, client->property(kWaiting).toInt() - 1));
    client->write(line(message));
    // A client that does not read what it is sent would make the helper hold it all.
    if (client->bytesToWrite() > m_limits.unreadBytes)
        drop(client);
}

void ControlServer::broadcast(const Json &event)
{
    const QByteArray bytes = line(event);
    // The list is a copy and drop only schedules deletion, so dropping a client does not disturb
    // the loop.
    for (QLocalSocket *client : m_server->findChildren<QLocalSocket *>()) {
        if (!client->property(kAllowed).toBool() || client->state() != QLocalSocket::ConnectedState)
            continue;
        client->write(bytes);
        if (client->bytesToWrite() > m_limits.unreadBytes)
            drop(client);
    }
}

} // namespace tirvo::tunneld
