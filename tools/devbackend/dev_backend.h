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
// client API (HTTPS) and a small admin API (plain HTTP, loopback only). Accounts and servers
// come from a JSON file. What happens after that (sessions, devices, subscription switches)
// lives in memory and, when a state file is given, is written there after every change and
// read back at the next start, so that a client's stored session outlives a restart.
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
        QString stateFile;       // when set, the state is kept there across restarts
        int maxDevicesDefault = 2;
    };

    // Reads accounts and servers, then the state file when there is one; throws
    // std::runtime_error with the reason when the accounts file is unusable. A damaged or
    // unreadable state file is reported on stderr, set aside, and the start goes on from the
    // accounts file.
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

    struct Session
    {
        QString email;
        QDateTime expiresAt;
    };

    // What the state file holds; replaced whole, so a damaged file changes nothing.
    struct State
    {
        QList<Account> accounts;
        QMap<QString, Session> sessions; // by token
        qint64 nextDeviceId = 1;
        int nextAddress = 2;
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

    void dispatchApi(const HttpRequest &request, HttpExchange *exchange);
    void dispatchAdmin(const HttpRequest &request, HttpExchange *exchange);
    // Runs a dispatch with every exception answered as a 500, then logs the request.
    void guarded(void (DevBackend::*dispatch)(const HttpRequest &, HttpExchange *), const HttpRequest &request,
                 HttpExchange *exchange);
    void adminAddDevice(const HttpRequest &request, Account &account, HttpExchange &exchange);

    Account *authenticate(const HttpRequest &request, HttpExchange &exchange);
    Account *findAccount(const QString &email);
    // A device with a fresh key pair and the next free tunnel address, with its peer on the
    // WireGuard interface; nullptr (and an answer sent) when no address is left.
    Device *addDevice(Account &account, const QString &key, const QString &name, HttpExchange &exchange);
    void removeDevice(Account &account, qsizetype index);
    void reset();
    void addPeers(const QList<Device> &devices);
    void log(const HttpRequest &request, int status) const;
    static nlohmann::json deviceJson(const Device &d, bool isCurrent);
    static nlohmann::json adminDeviceJson(const Account &account, const Device &d);

    void parseAccounts(const QByteArray &accountsJson);
    void restoreState();
    State readState(const QByteArray &text, QString *problem) const;
    void saveState();
    nlohmann::json stateJson() const;

    Options m_options;
    QList<Account> m_seed; // as the accounts file has them
    QList<Server> m_servers;
    State m_state;
    QMultiMap<QString, QPointer<HttpExchange>> m_streams; // device key -> open event streams
};

} // namespace tirvo::devbackend
