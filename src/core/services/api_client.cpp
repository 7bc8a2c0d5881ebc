/*
 * Talks to the backend over HTTP: signs in, reads servers, devices and the VPN configuration, and
 * removes devices. Each call goes through send(), which returns an answer of whatever HTTP status
 * and throws NetworkError when the transfer fails. The callers then turn statuses from 400 up into
 * an ApiException through raiseRefusal() and read the rest into models. The calls share one
 * network manager and a count of requests under way, which decides when idle connections are
 * dropped. After dispose() a new request throws StateError.
 */
#include "core/services/api_client.h"

#include "core/utils/api_messages.h"
#include "core/utils/delete_later.h"
#include "core/utils/reply_charset.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>

#include <memory>

namespace tirvo {

namespace {

// A reply whose text is no JSON object of ours.
ApiException invalidReply(int status)
{
    // The status goes into the text only, not into the exception's status code, so kind() gives
    // Refused here even for a 502 with an HTML page.
    return ApiException(localizeApiMessage(QStringLiteral("Invalid server response (%1)").arg(status), std::nullopt));
}

// No reply of this API comes near this; a larger one is treated as undecodable rather than
// held in memory.
constexpr qint64 kMaxReplyBytes = 16 * 1024 * 1024;

// Qt reports 4xx and 5xx statuses as errors too; those are answers to decode, while every
// other error means the transfer itself failed.
bool isHttpStatusError(QNetworkReply::NetworkError e)
{
    // These are ranges over Qt's enum, so they rely on the order of its values: client errors
    // first, server errors in a block of their own.
    return (e >= QNetworkReply::ContentAccessDenied && e <= QNetworkReply::UnknownContentError)
            || e == QNetworkReply::ProtocolInvalidOperationError
            || (e >= QNetworkReply::InternalServerError && e <= QNetworkReply::UnknownServerError);
}

// The key as one path segment: only what a segment cannot hold as it stands is escaped ("/",
// "?", "#", "%", controls, blanks and non-ASCII), so a key cannot reach another path while
// everything a backend may route on (":@!$&'()*+,;=" among them) goes as it is. An empty
// key, "." and ".." cannot be sent as a segment of their own (URL normalisation turns even
// "%2E%2E" back into a step up), so they are refused before anything is sent.
QByteArray pathSegment(const QString &text)
{
    if (text.isEmpty() || text == u"." || text == u"..")
        throw ArgumentError(QStringLiteral("invalid device key: \"%1\"").arg(text));
    // With these kept, "a/b:c" becomes "a%2Fb:c": the slash can no longer split the path, and the
    // colon stays.
    static const QByteArray kKeptAsIs = QByteArrayLiteral("!$&'()*+,;=:@");
    // "\"<>[\\]^`{|}" are not segment characters either; escaping them keeps the URL strict.
    return QUrl::toPercentEncoding(text, kKeptAsIs);
}

} // namespace

ApiException::ApiException(QString message, std::optional<int> statusCode,
                           std::optional<QString> subscribeUrl)
    : m_message(std::move(message)), m_statusCode(statusCode), m_subscribeUrl(std::move(subscribeUrl))
{
}

ApiErrorKind ApiException::kind() const
{
    if (!m_statusCode)
        return ApiErrorKind::Refused;
    switch (*m_statusCode) {
    case 401:
        return ApiErrorKind::Unauthorized;
    case 402:
        return ApiErrorKind::SubscriptionRequired;
    case 403:
        return ApiErrorKind::DeviceLimit;
    case 404:
        return ApiErrorKind::NotFound;
    default:
        // Statuses without a case of their own: 503 gives Server, 429 gives Refused.
        return *m_statusCode >= 500 ? ApiErrorKind::Server : ApiErrorKind::Refused;
    }
}

ApiErrorKind apiErrorKind(const std::exception_ptr &error)
{
    // Rethrowing a null exception_ptr is undefined behaviour, so null is answered first.
    if (!error)
        return ApiErrorKind::NotApi;
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        return e.kind();
    } catch (const NetworkError &) {
        return ApiErrorKind::Transport;
    } catch (...) {
        return ApiErrorKind::NotApi;
    }
}

QString NetworkError::text() const
{
    QString summary;
    switch (m_code) {
    // A reply aborted by dispose() ends with OperationCanceledError, so it reads here as a server
    // that did not answer.
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        summary = QStringLiteral("Сервер хариу өгсөнгүй. Дахин оролдоно уу.");
        break;
    case QNetworkReply::SslHandshakeFailedError:
        summary = QStringLiteral("Серверийн гэрчилгээг баталгаажуулж чадсангүй.");
        break;
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
        summary = QStringLiteral("Серверээс буруу хариу ирлээ.");
        break;
    default:
        summary = QStringLiteral("Сервертэй холбогдож чадсангүй. Интернэт холболтоо шалгаад дахин оролдоно уу.");
        break;
    }
    // The summary is meant for the user; the technical message follows in brackets when there is
    // one.
    return m_message.isEmpty() ? summary : summary + QStringLiteral(" (") + m_message + u')';
}

ApiClient::ApiClient(QString baseUrl, QList<QSslCertificate> extraCaCertificates, QObject *parent)
    : ApiClient(std::move(baseUrl), HttpClientPolicy(std::move(extraCaCertificates)), parent)
{
}

ApiClient::ApiClient(QString baseUrl, HttpClientPolicy policy, QObject *parent)
    : QObject(parent),
      m_baseUrl(std::move(baseUrl)),
      m_policy(std::move(policy)),
      m_manager(new QNetworkAccessManager(this))
{
    m_policy.configure(*m_manager);
}

ApiClient::~ApiClient()
{
    // Let waiting requests fail while this object is still whole.
    dispose();
}

void ApiClient::dispose()
{
    // Set before the aborts: abort() finishes a reply at once, which can resume a waiting caller,
    // and a request it then tries to send must already be refused.
    m_disposed = true;
    for (QNetworkReply *reply : m_manager->findChildren<QNetworkReply *>()) {
        if (reply->isRunning())
            reply->abort();
    }
}

void ApiClient::dropIdleConnections()
{
    // Requests that follow one another directly (a caller sending its next one as soon as
    // the last is answered) still share a connection; only a client left idle lets go.
    if (m_inFlight == 0)
        m_manager->clearConnectionCache();
}

RawHeaders ApiClient::authHeaders(const QString &token) const
{
    RawHeaders headers{{QByteArrayLiteral("Authorization"), "Bearer " + token.toUtf8()}};
    // An unset or empty device value leaves its header out rather than sending it blank.
    if (m_deviceId && !m_deviceId->isEmpty())
        headers.append({QByteArrayLiteral("X-Device-ID"), m_deviceId->toUtf8()});
    if (m_deviceName && !m_deviceName->isEmpty())
        headers.append({QByteArrayLiteral("X-Device-Name"), m_deviceName->toUtf8()});
    return headers;
}

void ApiClient::setBackendAddress(std::optional<QString> address)
{
    const QString host = QUrl(m_baseUrl).host();
    // A missing address, one equal to the host, or a base URL without a host all remove the pin
    // instead of setting one.
    if (address && !host.isEmpty() && *address != host)
        m_policy.pinHost(host, *address);
    else
        m_policy.unpinHost();
}

// The arguments are taken by value because the coroutine outlives the caller's expression;
// references could dangle during the wait.
QCoro::Task<ApiClient::Reply> ApiClient::send(QByteArray verb, QString pathAndQuery,
                                              RawHeaders headers, QByteArray body)
{
    if (m_disposed)
        throw StateError(QStringLiteral("The backend client is closed."));

    // In strict mode a malformed URL becomes invalid instead of being quietly repaired by QUrl.
    QNetworkRequest request = m_policy.request(QUrl(m_baseUrl + pathAndQuery, QUrl::StrictMode));
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);

    // A null body means a request without one; an empty but non-null array would still be handed
    // over as a body.
    const LaterPtr<QNetworkReply> reply(
            body.isNull() ? m_manager->sendCustomRequest(request, verb)
                          : m_manager->sendCustomRequest(request, verb, body));
    ++m_inFlight;
    // Runs on return and on a throw alike, so the count stays balanced. The client may be
    // destroyed during the wait, hence the QPointer. The drop is put off to the event loop so that
    // a caller can send its next request first; dropIdleConnections() then sees a count above zero
    // and keeps the connection.
    const auto done = qScopeGuard([self = QPointer<ApiClient>(this)] {
        if (self && --self->m_inFlight == 0)
            QTimer::singleShot(0, self, &ApiClient::dropIdleConnections);
    });
    QNetworkReply *raw = reply.get();
    bool tooLarge = false;
    connect(raw, &QNetworkReply::readyRead, raw, [raw, &tooLarge] {
        // Nothing is read before the reply ends, so the bytes available are all that have arrived
        // so far.
        if (raw->bytesAvailable() > kMaxReplyBytes) {
            // Set before abort(), which finishes the reply at once; the code after the wait needs
            // the flag to tell this from a failed transfer.
            tooLarge = true;
            raw->abort();
        }
    });
    co_await raw;

    Reply result;
    result.tooLarge = tooLarge;
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A 404 arrives with both an error and a status and passes on as an answer. A connection lost
    // halfway through a 200 has a status too, but its error is no HTTP one, so it throws.
    if (!tooLarge && raw->error() != QNetworkReply::NoError
        && !(status.isValid() && isHttpStatusError(raw->error()))) {
        throw NetworkError(raw->error(), raw->errorString());
    }
    if (!tooLarge && !status.isValid())
        throw NetworkError(QNetworkReply::ProtocolFailure, QStringLiteral("The reply carried no HTTP status."));
    // A reply cut off for its size skips both checks above; without a status this gives 0, and its
    // body stays empty.
    result.status = status.toInt();
    result.contentType = raw->rawHeader("Content-Type");
    if (!tooLarge)
        result.body = raw->readAll();
    co_return result;
}

std::string ApiClient::replyText(const Reply &reply)
{
    // An oversized reply takes the same path as text that cannot be decoded, so callers handle one
    // failure.
    std::optional<std::string> text = reply.tooLarge ? std::nullopt : replyTextAsUtf8(reply.contentType, reply.body);
    if (!text)
        throw invalidReply(reply.status);
    return std::move(*text);
}

json::Json ApiClient::decode(const Reply &reply)
{
    try {
        return json::parseObject(replyText(reply));
    } catch (const MalformedReplyError &) {
        throw invalidReply(reply.status);
    }
}

QString ApiClient::errorMessage(const json::Json &decoded)
{
    const json::ObjectReader r(decoded);
    // "error" wins over "message" when both are present.
    if (auto error = r.optionalString("error"))
        return *error;
    if (auto message = r.optionalString("message"))
        return *message;
    return QStringLiteral("Request failed");
}

// Always leaves by an exception; callers rely on this and go on as if the reply had succeeded.
void ApiClient::raiseRefusal(const Reply &reply, const json::Json &decoded, bool withSubscribeUrl)
{
    const QString message = localizeApiMessage(errorMessage(decoded), reply.status);
    std::optional<QString> subscribeUrl;
    if (withSubscribeUrl)
        subscribeUrl = json::ObjectReader(decoded).optionalString("subscribe_url");
    throw ApiException(message, reply.status, subscribeUrl);
}

QCoro::Task<json::Json> ApiClient::auth(nlohmann::ordered_json body)
{
    // With the replace handler, invalid UTF-8 becomes a replacement character; the default would
    // throw instead.
    const QByteArray bytes = QByteArray::fromStdString(
            body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    RawHeaders headers{{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")}};
    const Reply reply = co_await send(QByteArrayLiteral("POST"), QStringLiteral("/api/v1/auth/login"),
                                      std::move(headers), bytes);
    // Decoded before the status is looked at, so a refusal that is not JSON is reported as an
    // invalid reply.
    json::Json decoded = decode(reply);
    if (reply.status >= 400)
        raiseRefusal(reply, decoded, false);
    co_return decoded;
}

QCoro::Task<json::Json> ApiClient::getJson(QString token, QString pathAndQuery, bool withSubscribeUrl)
{
    const Reply reply = co_await send(QByteArrayLiteral("GET"), pathAndQuery, authHeaders(token));
    json::Json decoded = decode(reply);
    if (reply.status >= 400)
        raiseRefusal(reply, decoded, withSubscribeUrl);
    co_return decoded;
}

QCoro::Task<AuthSession> ApiClient::login(QString email, QString password)
{
    nlohmann::ordered_json body;
    body["email"] = email.toStdString();
    body["password"] = password.toStdString();
    co_return AuthSession::fromJson(co_await auth(std::move(body)));
}

QCoro::Task<QList<ServerInfo>> ApiClient::fetchServers(QString token)
{
    // The one reply that can be long: its records are read as the text is parsed, never
    // from a whole document.
    const Reply reply = co_await send(QByteArrayLiteral("GET"), QStringLiteral("/api/v1/servers"), authHeaders(token));
    // A refusal is decoded as a whole document, since its message is needed rather than any
    // records.
    if (reply.status >= 400)
        raiseRefusal(reply, decode(reply), false);
    const std::string text = replyText(reply);
    try {
        co_return ServerInfo::listFromReplyText(text);
    } catch (const json::InvalidJsonError &) {
        // Only text that is not JSON is turned into an ApiException; a bad record's error passes
        // on as raised.
        throw invalidReply(reply.status);
    }
}

QCoro::Task<ServerVpnConfig> ApiClient::fetchVpnConfig(QString token, std::optional<qint64> serverId)
{
    QString path = QStringLiteral("/api/v1/vpn/config");
    if (serverId)
        path += QStringLiteral("?server_id=") + QString::number(*serverId);
    // The one call that asks for the subscription link when the backend refuses.
    co_return ServerVpnConfig::fromJson(co_await getJson(token, path, true));
}

QCoro::Task<DevicesListResponse> ApiClient::fetchDevices(QString token)
{
    co_return DevicesListResponse::fromJson(co_await getJson(token, QStringLiteral("/api/v1/devices"), false));
}

QCoro::Task<> ApiClient::deleteDevice(QString token, QString deviceKey)
{
    // Throws ArgumentError for a key that cannot be a segment, before any request goes out.
    const QString path = QStringLiteral("/api/v1/devices/") + QString::fromLatin1(pathSegment(deviceKey));
    const Reply reply = co_await send(QByteArrayLiteral("DELETE"), path, authHeaders(token));
    // The body is decoded only on a refusal, so a successful removal may answer with nothing at
    // all.
    if (reply.status >= 400)
        raiseRefusal(reply, decode(reply), false);
}

} // namespace tirvo
