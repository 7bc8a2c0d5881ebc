#pragma once

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QUrlQuery>

#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;

namespace tirvo::devbackend {

using Headers = QList<std::pair<QByteArray, QByteArray>>;

struct HttpRequest
{
    QByteArray method;
    QByteArray path;  // percent-encoded, as sent
    QUrlQuery query;
    Headers headers;
    QByteArray body;

    // The first header of that name, any case; empty when absent.
    QByteArray header(const QByteArray &name) const;
};

// The answering side of one request, owned by its connection. Every answer closes the
// connection afterwards, except a stream, which stays open until close() or until the
// client goes.
class HttpExchange : public QObject
{
    Q_OBJECT

public:
    explicit HttpExchange(QTcpSocket *socket);

    void respond(int status, const Headers &headers, const QByteArray &body);
    void respondJson(int status, const nlohmann::json &body);
    void startStream(int status, const Headers &headers);
    void write(const QByteArray &bytes);
    void close();
    bool isOpen() const;
    int status() const { return m_status; }

signals:
    void closed();

private:
    QPointer<QTcpSocket> m_socket;
    int m_status = 0;
};

// A small HTTP/1.1 server (with TLS when given a configuration) for the development backend:
// one request per connection, bodies only by Content-Length, and firm limits, so that a
// malformed or oversized request gets a JSON error and the server keeps serving.
class HttpServer : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<void(const HttpRequest &, HttpExchange *)>;

    static constexpr qsizetype kMaxHeaderBytes = 16 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 256 * 1024;

    explicit HttpServer(Handler handler, std::optional<QSslConfiguration> tls = std::nullopt,
                        QObject *parent = nullptr);

    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return m_server->serverPort(); }
    QString errorString() const { return m_server->errorString(); }

    static QByteArray reasonPhrase(int status);

private:
    void onConnection();
    void onReadyRead(QTcpSocket *socket);

    Handler m_handler;
    std::unique_ptr<QTcpServer> m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

} // namespace tirvo::devbackend
