#pragma once

#include "devbackend/http_server.h"

#include <QDateTime>
#include <QMap>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace tirvo::devbackend {

// The development backend's accounts, servers, sessions and devices, and its two faces: the
// client API (HTTPS) and a small admin API (plain HTTP, loopback only). State lives in
// memory; accounts and servers come from a JSON file.
class DevBackend : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString webSiteUrl;      // subscribe_url is this followed by "/payment"
        QString wgInterface;     // when set, device peers are added to this real interface
        QString serverPublicKey; // when no interface is given
        QString endpoint;        // when set, every server's endpoint
        int maxDevicesDefault = 2;
    };

    // Reads accounts and servers; throws std::runtime_error with the reason.
    DevBackend(const QByteArray &accountsJson, Options options, QObject *parent = nullptr);

    void handleApi(const HttpRequest &request, HttpExchange *exchange);
    void handleAdmin(const HttpRequest &request, HttpExchange *exchange);

    // "salt$hash" in hex; PBKDF2-HMAC-SHA256.
    static QByteArray hashPassword(const QString &password, QByteArray salt = {});
    static bool checkPassword(const QString &password, const QByteArray &stored);

private:
    struct Device
    {
        qint64 id;
        QString key;
        QString name;
        QDateTime createdAt;
        QDateTime lastSeenAt;
        QString privateKey;
        QString publicKey;
        QString address; // 10.8.0.N
    };

    struct Account
    {
        QString email;
        QByteArray passwordHash;
        bool subscriptionActive = true;
        int maxDevices = 2;
        QList<Device> devices;
    };

    struct Server
    {
        qint64 id;
        QString name;
        QString endpoint;
        bool online;
        qint64 peerCount;
        qint64 activePeers;
        double load1;
    };

    void login(const HttpRequest &request, HttpExchange &exchange);
    void servers(HttpExchange &exchange);
    void vpnConfig(const HttpRequest &request, Account &account, HttpExchange &exchange);
    void devices(const HttpRequest &request, Account &account, HttpExchange &exchange);
    void deleteDevice(const QString &key, Account &account, HttpExchange &exchange);
    void events(const HttpRequest &request, Account &account, HttpExchange *exchange);

    Account *authenticate(const HttpRequest &request, HttpExchange &exchange);
    void removeDevice(Account &account, qsizetype index);
    void log(const HttpRequest &request, int status) const;
    static nlohmann::json deviceJson(const Device &d, bool isCurrent);

    Options m_options;
    QList<Account> m_accounts;
    QList<Server> m_servers;
    QMap<QString, std::pair<QString, QDateTime>> m_tokens; // token -> email, expiry
    QMultiMap<QString, QPointer<HttpExchange>> m_streams; // device key -> open event streams
    qint64 m_nextDeviceId = 1;
    int m_nextAddress = 2;
};

} // namespace tirvo::devbackend
