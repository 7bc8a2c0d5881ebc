#pragma once

#include "tunneld/core/client_listener.h"

#include <nlohmann/json.hpp>

#include <QObject>
#include <QHash>
#include <QSet>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QLocalSocket;

namespace tirvo::tunneld {

// The helper's socket: line-delimited JSON between root and the users allowed to steer the
// tunnel (by uid, or by membership of an allowed group, from the peer's credentials). Others
// get a "refused" event and are disconnected; a line that is no request gets an error reply;
// a line longer than any request closes the connection, and so does a client that leaves
// too many replies unread or too many requests waiting. Connections are capped per user and
// in total, so that no one user can use up the helper's descriptors.
class ControlServer : public QObject
{
    Q_OBJECT

public:
    using Json = nlohmann::json;

    using Access = ClientAccess;

    struct Limits
    {
        int clientsPerUser = 64;
        int clients = 512;
        qsizetype lineBytes = 1024 * 1024;   // longer is no request of ours
        qsizetype unreadBytes = 1024 * 1024; // replies and events a client has not taken
        int waitingRequests = 16;            // requests not yet answered
    };

    ControlServer(Access access, QObject *parent = nullptr);
    ControlServer(Access access, Limits limits, QObject *parent = nullptr);

    // Listens at `path` (on Windows a pipe's name), through this platform's ClientListener. A
    // socket that still answers belongs to a running helper and is left alone.
    // Should the socket stop listening later (the system refused a connection's descriptor),
    // it is made again.
    bool listen(const QString &path, QString *error);
    bool isListening() const { return m_server->isListening(); }
    int clientCount() const { return m_clients; }

    // What every allowed client gets on arrival, and each request's handler.
    std::function<Json()> greeting;
    std::function<void(QLocalSocket *client, Json request)> onRequest;
    // An allowed client has gone (closed, dropped): the pointer is only to be compared.
    std::function<void(const QLocalSocket *client)> onClientGone;

    void reply(QLocalSocket *client, const Json &message);
    void broadcast(const Json &event);

    static QByteArray line(const Json &message);

    // The user an allowed client runs as.
    static std::optional<unsigned> uidOf(const QLocalSocket *client);

    // One line a client sent (its line end may be there): the request when it is a JSON
    // object with an integer "id"; nothing for anything else, which gets an error reply.
    static std::optional<Json> parseRequest(QByteArrayView line);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket *client);
    void drop(QLocalSocket *client);
    // Tells a client it is not served, then closes it.
    void refuse(QLocalSocket *client, const char *why);
    void relisten();

    Access m_access;
    Limits m_limits;
    // Counted down as each client goes, the last ones with the server: declared before it.
    int m_clients = 0;
    QHash<unsigned, int> m_clientsOf;
    std::unique_ptr<ClientListener> m_server;
    QString m_path;
    QTimer m_listenWatch;
};

} // namespace tirvo::tunneld
