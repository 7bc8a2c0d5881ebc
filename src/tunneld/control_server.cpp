/*
 * Accepts local socket connections, admits peers by their credentials and exchanges newline-ended
 * JSON with them. A socket is checked once, on arrival; an admitted one is marked with a property,
 * greeted and has its reads connected, so broadcast() goes by the mark. Complete lines are parsed
 * and passed to onRequest, whose handler can answer through reply(). Both callbacks may be unset
 * and are then skipped.
 */
#include "tunneld/control_server.h"

#include "tunneld/peer_credentials.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>

namespace tirvo::tunneld {

namespace {

// A line longer than this is no request of ours.
constexpr qsizetype kMaxLineBytes = 1024 * 1024;
constexpr auto kAllowed = "tirvo_allowed";

} // namespace

ControlServer::ControlServer(Access access, QObject *parent) : QObject(parent), m_access(std::move(access))
{
    connect(&m_server, &QLocalServer::newConnection, this, &ControlServer::onNewConnection);
}

QByteArray ControlServer::line(const Json &message)
{
    // An indent of -1 keeps the JSON on one line and line breaks inside strings are escaped, so
    // the newline added here is the only one. Invalid UTF-8 is replaced, where the default handler
    // would throw.
    return QByteArray::fromStdString(message.dump(-1, ' ', false, Json::error_handler_t::replace)) + '\n';
}

std::optional<ControlServer::Json> ControlServer::parseRequest(QByteArrayView line)
{
    // With exceptions off, broken text parses to a discarded value, which is no object and so
    // fails the check below.
    Json request = Json::parse(line.begin(), line.end(), nullptr, false);
    const auto id = request.is_object() ? request.find("id") : request.end();
    if (!request.is_object() || id == request.end() || !id->is_number_integer())
        return std::nullopt;
    return request;
}

bool ControlServer::listen(const QString &path, QString *error)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder)) {
            *error = QStringLiteral("cannot create %1").arg(folder);
            return false;
        }
        // Clients reach the socket. A folder that was there (a shared /tmp, say) keeps its own mode.
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                      | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                      | QFileDevice::ExeOther);
    }
    // A socket left by a helper that has gone is replaced; one that still answers belongs
    // to a running helper, whose clients and tunnel must not be taken from it.
    {
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(1000)) {
            probe.abort();
            *error = QStringLiteral("another helper is already listening on %1").arg(path);
            return false;
        }
    }
    // Runs only after the probe got no answer: a dead helper's leftover socket file would make
    // listen() fail as already in use.
    QLocalServer::removeServer(path);
    // Anyone may connect; who may stay is decided by the peer's credentials.
    m_server.setSocketOptions(QLocalServer::WorldAccessOption);
    if (!m_server.listen(path)) {
        *error = m_server.errorString();
        return false;
    }
    return true;
}

void ControlServer::onNewConnection()
{
    while (QLocalSocket *client = m_server.nextPendingConnection()) {
        // Connected before the credential check, so that refused sockets are freed too.
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        const auto peer = peerCredentials(*client);
        if (!peer || !isAllowedPeer(*peer, m_access.uids, m_access.gids)) {
            client->write(line({{"event", "refused"}, {"error", "This user may not control the VPN tunnel."}}));
            client->flush();
            client->disconnectFromServer();
            continue;
        }
        client->setProperty(kAllowed, true);
        connect(client, &QLocalSocket::readyRead, this, [this, client] { onReadyRead(client); });
        if (greeting)
            client->write(line(greeting()));
    }
}

void ControlServer::onReadyRead(QLocalSocket *client)
{
    while (client->canReadLine()) {
        // The extra byte is for the line end: exactly kMaxLineBytes plus a newline still passes,
        // while a longer line comes back without its newline.
        const QByteArray bytes = client->readLine(kMaxLineBytes + 1);
        if (!bytes.endsWith('\n')) {
            client->disconnectFromServer(); // longer than any request
            return;
        }
        std::optional<Json> request = parseRequest(bytes);
        if (!request) {
            reply(client, {{"ok", false}, {"error", "malformed request"}});
            continue;
        }
        if (onRequest)
            onRequest(client, std::move(*request));
    }
    // What remains has no line end yet, so an unfinished line is also held to the limit.
    if (client->bytesAvailable() > kMaxLineBytes)
        client->disconnectFromServer();
}

void ControlServer::reply(QLocalSocket *client, const Json &message)
{
    if (client && client->state() == QLocalSocket::ConnectedState)
        client->write(line(message));
}

void ControlServer::broadcast(const Json &event)
{
    const QByteArray bytes = line(event);
    // Sockets from nextPendingConnection() are children of the server. A refused one carries no
    // mark, which reads as false.
    for (QLocalSocket *client : m_server.findChildren<QLocalSocket *>()) {
        if (client->property(kAllowed).toBool() && client->state() == QLocalSocket::ConnectedState)
            client->write(bytes);
    }
}

} // namespace tirvo::tunneld
