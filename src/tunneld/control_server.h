#pragma once

#include <nlohmann/json.hpp>

#include <QLocalServer>
#include <QObject>
#include <QSet>

#include <functional>
#include <optional>

class QLocalSocket;

namespace tirvo::tunneld {

// The helper's socket: line-delimited JSON between root and the users allowed to steer the
// tunnel (by uid, or by membership of an allowed group, from the peer's credentials). Others
// get a "refused" event and are disconnected; a line that is no request gets an error reply;
// a line longer than any request closes the connection.
class ControlServer : public QObject
{
    Q_OBJECT

public:
    using Json = nlohmann::json;

    struct Access
    {
        QSet<unsigned> uids;
        QSet<unsigned> gids;
    };

    ControlServer(Access access, QObject *parent = nullptr);

    // Listens on `path`, making its folder when needed (and only then setting its mode). A
    // socket that still answers belongs to a running helper and is left alone.
    bool listen(const QString &path, QString *error);

    // What every allowed client gets on arrival, and each request's handler.
    std::function<Json()> greeting;
    std::function<void(QLocalSocket *client, Json request)> onRequest;

    void reply(QLocalSocket *client, const Json &message);
    void broadcast(const Json &event);

    static QByteArray line(const Json &message);

    // One line a client sent (its line end may be there): the request when it is a JSON
    // object with an integer "id"; nothing for anything else, which gets an error reply.
    static std::optional<Json> parseRequest(QByteArrayView line);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket *client);

    Access m_access;
    QLocalServer m_server;
};

} // namespace tirvo::tunneld
