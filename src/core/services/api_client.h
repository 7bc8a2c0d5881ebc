#pragma once

#include "core/models/auth_session.h"
#include "core/models/devices_list_response.h"
#include "core/models/server_info.h"
#include "core/models/server_vpn_config.h"
#include "core/services/http_client_policy.h"
#include "core/utils/errors.h"

#include <QCoro/QCoroTask>
#include <QNetworkReply>
#include <QObject>

#include <exception>
#include <optional>
#include <utility>

class QNetworkAccessManager;

namespace tirvo {

// What kind of failure a backend request met, for the flows that act on it.
enum class ApiErrorKind {
    Unauthorized,         // 401: the session is no longer valid
    SubscriptionRequired, // 402: the account has no active subscription
    DeviceLimit,          // 403: the account has no free device slot
    NotFound,             // 404
    Server,               // 5xx: the backend failed
    Refused,              // any other refusal or an undecodable reply
    Transport,            // the backend could not be reached, or the transfer broke off
    NotApi,               // no backend failure at all (a keyring or tunnel error, ...)
};

// A refused or undecodable backend reply. The message is already in the user's language.
class ApiException : public Error
{
public:
    explicit ApiException(QString message, std::optional<int> statusCode = std::nullopt,
                          std::optional<QString> subscribeUrl = std::nullopt);

    const QString &message() const { return m_message; }
    std::optional<int> statusCode() const { return m_statusCode; }
    ApiErrorKind kind() const;
    const std::optional<QString> &subscribeUrl() const { return m_subscribeUrl; }
    QString text() const override { return m_message; }

private:
    QString m_message;
    std::optional<int> m_statusCode;
    std::optional<QString> m_subscribeUrl;
};

// The backend could not be reached or the transfer broke off (no network, name lookup,
// refused connection, TLS failure, a reply cut short). The text is the network layer's own.
class NetworkError : public Error
{
public:
    NetworkError(QNetworkReply::NetworkError code, QString message)
        : m_code(code), m_message(std::move(message)) { }

    QNetworkReply::NetworkError code() const { return m_code; }
    // What went wrong in Mongolian, by kind, with the network layer's own words after it.
    QString text() const override;
    const QString &detail() const { return m_message; }

private:
    QNetworkReply::NetworkError m_code;
    QString m_message;
};

// The kind of any error: an ApiException's own, Transport for a NetworkError, NotApi else.
ApiErrorKind apiErrorKind(const std::exception_ptr &error);

using RawHeaders = QList<std::pair<QByteArray, QByteArray>>;

// The client of the backend's HTTPS API. One exists; every request goes through its one
// network access manager, and every authenticated request carries the device headers.
class ApiClient : public QObject
{
    Q_OBJECT

public:
    // `baseUrl`: the backend origin, without a trailing "/". `extraCaCertificates` are
    // trusted on top of the system's (a development backend's CA).
    explicit ApiClient(QString baseUrl, QList<QSslCertificate> extraCaCertificates = {},
                       QObject *parent = nullptr);
    ApiClient(QString baseUrl, HttpClientPolicy policy, QObject *parent = nullptr);
    ~ApiClient() override;

    const QString &baseUrl() const { return m_baseUrl; }
    const HttpClientPolicy &httpPolicy() const { return m_policy; }
    // Reaches the backend at `address` (one its host had) instead of looking its name up,
    // until called with none; the certificate is still checked against the backend's name.
    void setBackendAddress(std::optional<QString> address);

    const std::optional<QString> &deviceId() const { return m_deviceId; }
    void setDeviceId(std::optional<QString> id) { m_deviceId = std::move(id); }
    const std::optional<QString> &deviceName() const { return m_deviceName; }
    void setDeviceName(std::optional<QString> name) { m_deviceName = std::move(name); }

    // "Authorization", then "X-Device-ID" and "X-Device-Name" when set and not empty.
    RawHeaders authHeaders(const QString &token) const;

    QCoro::Task<AuthSession> login(QString email, QString password);
    QCoro::Task<QList<ServerInfo>> fetchServers(QString token);
    QCoro::Task<ServerVpnConfig> fetchVpnConfig(QString token, std::optional<qint64> serverId);
    QCoro::Task<DevicesListResponse> fetchDevices(QString token);
    QCoro::Task<> deleteDevice(QString token, QString deviceKey);

    // Ends every request in flight (they fail as cancelled) and refuses new ones.
    void dispose();

private:
    struct Reply
    {
        int status = 0;
        QByteArray contentType;
        QByteArray body;
        bool tooLarge = false;
    };

    // Closes the kept-alive connections, and with them the TLS context that the HTTP layer
    // shares between them, once no request is in flight. That context keeps every TLS
    // session it has seen (OpenSSL's client cache holds them for hours), so a client that
    // lives all day would otherwise grow with each connection the backend closes.
    void dropIdleConnections();

    QCoro::Task<Reply> send(QByteArray verb, QString pathAndQuery, RawHeaders headers,
                            QByteArray body = {});
    // Sends an authenticated GET and returns the decoded object of a successful reply.
    QCoro::Task<json::Json> getJson(QString token, QString pathAndQuery, bool withSubscribeUrl);
    QCoro::Task<json::Json> auth(nlohmann::ordered_json body);

    // The body as UTF-8 text; too large or in no charset we read raises the invalid-reply error.
    static std::string replyText(const Reply &reply);
    static json::Json decode(const Reply &reply);
    static QString errorMessage(const json::Json &decoded);
    [[noreturn]] static void raiseRefusal(const Reply &reply, const json::Json &decoded,
                                          bool withSubscribeUrl);

    QString m_baseUrl;
    HttpClientPolicy m_policy;
    QNetworkAccessManager *m_manager;
    std::optional<QString> m_deviceId;
    std::optional<QString> m_deviceName;
    int m_inFlight = 0;
    bool m_disposed = false;
};

} // namespace tirvo
