/*
 * Takes one HTTP/1.1 request from each connection, hands it to the handler and carries the answer
 * back, all on Qt's event loop. Bytes collect in a per-socket buffer until the head and the
 * declared body are in; then the handler gets an HttpRequest and a new HttpExchange. The socket
 * property "tirvo_answered" is set once a request is handed over or refused. The exchange is a
 * child of its socket and the socket a child of the server, so a disconnect ends in the deletion
 * of both, and no exchange pointer may be used after that.
 */
#include "devbackend/http_server.h"

#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>

namespace tirvo::devbackend {

namespace {

nlohmann::json errorBody(const char *text)
{
    return {{"error", text}};
}

} // namespace

QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const auto &[n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

HttpExchange::HttpExchange(QTcpSocket *socket) : QObject(socket), m_socket(socket)
{
    connect(socket, &QTcpSocket::disconnected, this, &HttpExchange::closed);
}

bool HttpExchange::isOpen() const
{
    // After close() the socket leaves ConnectedState even while queued bytes are still going out,
    // so later writes are dropped.
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

QByteArray HttpServer::reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

void HttpExchange::startStream(int status, const Headers &headers)
{
    // m_status stays 0 until a head is sent, so a second head is ignored instead of landing in the
    // body.
    if (!isOpen() || m_status != 0)
        return;
    m_status = status;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + HttpServer::reasonPhrase(status) + "\r\n";
    for (const auto &[name, value] : headers)
        head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    m_socket->write(head);
}

void HttpExchange::respond(int status, const Headers &headers, const QByteArray &body)
{
    // startStream() makes the same check but returns silently; without it here, the body would
    // still be written into a stream already running.
    if (!isOpen() || m_status != 0)
        return;
    Headers all = headers;
    all.append({"Content-Length", QByteArray::number(body.size())});
    startStream(status, all);
    m_socket->write(body);
    close();
}

void HttpExchange::respondJson(int status, const nlohmann::json &body)
{
    // dump() throws on a string that is no UTF-8; an answer must never throw.
    respond(status, {{"Content-Type", "application/json"}},
            QByteArray::fromStdString(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void HttpExchange::write(const QByteArray &bytes)
{
    if (isOpen()) {
        m_socket->write(bytes);
        m_socket->flush();
    }
}

void HttpExchange::close()
{
    if (m_socket)
        m_socket->disconnectFromHost();
}

HttpServer::HttpServer(Handler handler, std::optional<QSslConfiguration> tls, QObject *parent)
    : QObject(parent), m_handler(std::move(handler))
{
    if (tls) {
        auto server = std::make_unique<QSslServer>();
        server->setSslConfiguration(*tls);
        m_server = std::move(server);
    } else {
        m_server = std::make_unique<QTcpServer>();
    }
    // A TLS socket is queued only after its handshake, and this signal fires when a socket is
    // queued; newConnection can come before that.
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &HttpServer::onConnection);
}

bool HttpServer::listen(const QHostAddress &address, quint16 port)
{
    return m_server->listen(address, port);
}

void HttpServer::onConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The key is a bare address, which a later socket may get again; removing the entry keeps
        // old bytes out of that socket's request.
        connect(socket, &QObject::destroyed, this, [this, socket] { m_buffers.remove(socket); });
    }
}

void HttpServer::onReadyRead(QTcpSocket *socket)
{
    if (socket->property("tirvo_answered").toBool()) {
        socket->readAll(); // one request per connection
        return;
    }
    // This reference points into the hash, so nothing may touch it once the handler runs, as
    // m_buffers can change by then.
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    const auto fail = [&](int status, const char *text) {
        socket->setProperty("tirvo_answered", true);
        buffer.clear();
        (new HttpExchange(socket))->respondJson(status, errorBody(text));
    };

    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        if (buffer.size() > kMaxHeaderBytes)
            fail(431, "request headers too large");
        return;
    }
    // A long head can arrive complete in one read, past the check above, which sees only
    // unfinished heads.
    if (headerEnd > kMaxHeaderBytes)
        return fail(431, "request headers too large");

    HttpRequest request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1."))
        return fail(400, "malformed request");
    request.method = requestLine[0];
    const QByteArray target = requestLine[1];
    const qsizetype question = target.indexOf('?');
    request.path = question < 0 ? target : target.left(question);
    if (question >= 0)
        request.query = QUrlQuery(QString::fromUtf8(target.mid(question + 1)));
    qint64 contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return fail(400, "malformed request");
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0)
            return fail(411, "request bodies need a Content-Length");
        if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
            bool ok = false;
            contentLength = value.toLongLong(&ok);
            if (!ok || contentLength < 0)
                return fail(400, "malformed request");
        }
    }
    if (contentLength > kMaxBodyBytes)
        return fail(413, "request too large");
    // Each call parses the head again from the start, as only the buffer is kept between reads.
    // With the blank line at 100 and a length of 20, 124 bytes are needed; 110 wait for more.
    if (buffer.size() < headerEnd + 4 + contentLength)
        return; // the rest of the body is still coming
    request.body = buffer.mid(headerEnd + 4, contentLength);
    buffer.clear();
    // Set before the handler runs, so that bytes arriving from now on are read and dropped.
    socket->setProperty("tirvo_answered", true);
    m_handler(request, new HttpExchange(socket));
}

} // namespace tirvo::devbackend
