#include "devbackend/dev_backend.h"

#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <stdexcept>

namespace tirvo::devbackend {

namespace {

using Json = nlohmann::json;

constexpr int kPbkdf2Iterations = 100000;
constexpr auto kTokenLifetimeSecs = 24 * 3600;

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), count / 4);
    return bytes;
}

QString iso(const QDateTime &t)
{
    return t.toUTC().toString(Qt::ISODate);
}

Json error(const char *text)
{
    return {{"error", text}};
}

// "wg genkey" and "wg pubkey": real WireGuard keys.
std::pair<QString, QString> wireguardKeyPair()
{
    QProcess gen;
    gen.start(QStringLiteral("wg"), {QStringLiteral("genkey")});
    gen.waitForFinished(5000);
    const QByteArray privateKey = gen.readAllStandardOutput().trimmed();
    QProcess pub;
    pub.start(QStringLiteral("wg"), {QStringLiteral("pubkey")});
    pub.write(privateKey + '\n');
    pub.closeWriteChannel();
    pub.waitForFinished(5000);
    const QByteArray publicKey = pub.readAllStandardOutput().trimmed();
    if (privateKey.size() != 44 || publicKey.size() != 44)
        throw std::runtime_error("the wg tool could not make a key pair");
    return {QString::fromLatin1(privateKey), QString::fromLatin1(publicKey)};
}

} // namespace

QByteArray DevBackend::hashPassword(const QString &password, QByteArray salt)
{
    if (salt.isEmpty())
        salt = randomBytes(16);
    const QByteArray key = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt,
                                                              kPbkdf2Iterations, 32);
    return salt.toHex() + '$' + key.toHex();
}

bool DevBackend::checkPassword(const QString &password, const QByteArray &stored)
{
    const qsizetype dollar = stored.indexOf('$');
    if (dollar <= 0)
        return false;
    const QByteArray expected = hashPassword(password, QByteArray::fromHex(stored.left(dollar)));
    // Compare without an early exit.
    if (expected.size() != stored.size())
        return false;
    char difference = 0;
    for (qsizetype i = 0; i < expected.size(); ++i)
        difference |= char(expected[i] ^ stored[i]);
    return difference == 0;
}

DevBackend::DevBackend(const QByteArray &accountsJson, Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
    const Json root = Json::parse(accountsJson.constData(), accountsJson.constData() + accountsJson.size(), nullptr, false);
    if (!root.is_object() || !root.contains("accounts") || !root["accounts"].is_array())
        throw std::runtime_error("the accounts file needs an \"accounts\" array");
    for (const Json &a : root["accounts"]) {
        Account account;
        account.email = QString::fromStdString(a.value("email", std::string())).trimmed().toLower();
        account.passwordHash = QByteArray::fromStdString(a.value("password_hash", std::string()));
        account.subscriptionActive = a.value("subscription_active", true);
        account.maxDevices = a.value("max_devices", m_options.maxDevicesDefault);
        if (account.email.isEmpty() || account.passwordHash.isEmpty())
            throw std::runtime_error("every account needs an email and a password_hash");
        m_accounts.append(account);
    }
    for (const Json &s : root.value("servers", Json::array())) {
        const QString endpoint = m_options.endpoint.isEmpty()
                ? QString::fromStdString(s.value("endpoint", std::string()))
                : m_options.endpoint;
        m_servers.append(Server{s.value("id", qint64(0)), QString::fromStdString(s.value("name", std::string("server"))),
                                endpoint, s.value("online", true),
                                s.value("peer_count", qint64(0)), s.value("active_peers", qint64(0)),
                                s.value("load1", 0.0)});
    }
    // Comments keep idle event streams from looking dead to proxies.
    auto *keepAlive = new QTimer(this);
    connect(keepAlive, &QTimer::timeout, this, [this] {
        for (const QPointer<HttpExchange> &stream : std::as_const(m_streams)) {
            if (stream)
                stream->write(": ping\n\n");
        }
    });
    keepAlive->start(15000);

    if (!m_options.wgInterface.isEmpty()) {
        QProcess show;
        show.start(QStringLiteral("wg"), {QStringLiteral("show"), m_options.wgInterface, QStringLiteral("public-key")});
        show.waitForFinished(5000);
        m_options.serverPublicKey = QString::fromLatin1(show.readAllStandardOutput().trimmed());
        if (show.exitCode() != 0 || m_options.serverPublicKey.isEmpty())
            throw std::runtime_error("cannot read the public key of the WireGuard interface");
    } else if (m_options.serverPublicKey.isEmpty()) {
        m_options.serverPublicKey = wireguardKeyPair().second;
    }
}

void DevBackend::log(const HttpRequest &request, int status) const
{
    // Method, path and status only: never a body, a token or a key.
    std::fprintf(stderr, "%s %s %d\n", request.method.constData(), request.path.constData(), status);
}

DevBackend::Account *DevBackend::authenticate(const HttpRequest &request, HttpExchange &exchange)
{
    const QByteArray authorization = request.header("Authorization");
    if (!authorization.startsWith("Bearer ") || authorization.size() <= 7) {
        exchange.respondJson(401, error("missing bearer token"));
        return nullptr;
    }
    const auto it = m_tokens.constFind(QString::fromLatin1(authorization.mid(7)));
    if (it == m_tokens.constEnd() || it->second < QDateTime::currentDateTimeUtc()) {
        exchange.respondJson(401, error("invalid token"));
        return nullptr;
    }
    for (Account &account : m_accounts) {
        if (account.email == it->first)
            return &account;
    }
    exchange.respondJson(401, error("invalid token"));
    return nullptr;
}

void DevBackend::handleApi(const HttpRequest &request, HttpExchange *exchange)
{
    const QByteArray &path = request.path;
    const QByteArray &method = request.method;
    const auto allow = [&](const char *wanted) {
        if (method == wanted)
            return true;
        exchange->respondJson(405, error("method not allowed"));
        return false;
    };

    if (path == "/policy" || path == "/payment") {
        if (allow("GET")) {
            const QByteArray title = path == "/policy" ? "TIRVO VPN — үйлчилгээний нөхцөл" : "TIRVO VPN — захиалга";
            exchange->respond(200, {{"Content-Type", "text/html; charset=utf-8"}},
                              "<!doctype html><meta charset=utf-8><title>" + title + "</title><h1>" + title
                                      + "</h1><p>Development backend page.</p>");
        }
    } else if (path == "/api/v1/auth/login") {
        if (allow("POST"))
            login(request, *exchange);
    } else if (path == "/api/v1/servers") {
        if (allow("GET") && authenticate(request, *exchange))
            servers(*exchange);
    } else if (path == "/api/v1/vpn/config") {
        if (allow("GET"))
            if (Account *account = authenticate(request, *exchange))
                vpnConfig(request, *account, *exchange);
    } else if (path == "/api/v1/devices") {
        if (allow("GET"))
            if (Account *account = authenticate(request, *exchange))
                devices(request, *account, *exchange);
    } else if (path == "/api/v1/devices/events") {
        if (allow("GET"))
            if (Account *account = authenticate(request, *exchange))
                events(request, *account, exchange);
    } else if (path.startsWith("/api/v1/devices/") && path.count('/') == 4) {
        if (allow("DELETE"))
            if (Account *account = authenticate(request, *exchange))
                deleteDevice(QUrl::fromPercentEncoding(path.mid(16)), *account, *exchange);
    } else {
        exchange->respondJson(404, error("not found"));
    }
    log(request, exchange->status());
}

void DevBackend::login(const HttpRequest &request, HttpExchange &exchange)
{
    const Json body = Json::parse(request.body.constData(), request.body.constData() + request.body.size(), nullptr, false);
    if (!body.is_object())
        return exchange.respondJson(400, error("invalid json"));
    const auto email = body.find("email");
    const auto password = body.find("password");
    if (email == body.end() || !email->is_string() || email->get<std::string>().empty() || password == body.end()
        || !password->is_string()) {
        return exchange.respondJson(400, error("email required"));
    }
    const QString wanted = QString::fromStdString(email->get<std::string>()).trimmed().toLower();
    for (const Account &account : m_accounts) {
        if (account.email == wanted && checkPassword(QString::fromStdString(password->get<std::string>()), account.passwordHash)) {
            const QString token = QString::fromLatin1(randomBytes(32).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
            const QDateTime expiry = QDateTime::currentDateTimeUtc().addSecs(kTokenLifetimeSecs);
            m_tokens.insert(token, {account.email, expiry});
            return exchange.respondJson(200, Json{{"token", token.toStdString()},
                                                  {"email", account.email.toStdString()},
                                                  {"expires_at", iso(expiry).toStdString()}});
        }
    }
    exchange.respondJson(401, error("invalid email or password"));
}

void DevBackend::servers(HttpExchange &exchange)
{
    Json list = Json::array();
    for (const Server &s : m_servers) {
        list.push_back({{"id", s.id}, {"name", s.name.toStdString()}, {"endpoint", s.endpoint.toStdString()},
                        {"online", s.online}, {"peer_count", s.peerCount}, {"active_peers", s.activePeers},
                        {"load1", s.load1}});
    }
    exchange.respondJson(200, Json{{"servers", list}});
}

void DevBackend::vpnConfig(const HttpRequest &request, Account &account, HttpExchange &exchange)
{
    if (!account.subscriptionActive) {
        Json body = error("subscription required");
        body["subscribe_url"] = (m_options.webSiteUrl + QStringLiteral("/payment")).toStdString();
        return exchange.respondJson(402, body);
    }
    const QString deviceKey = QString::fromUtf8(request.header("X-Device-ID")).trimmed();
    if (deviceKey.isEmpty())
        return exchange.respondJson(400, error("x-device-id header required"));

    const Server *server = nullptr;
    if (request.query.hasQueryItem(QStringLiteral("server_id"))) {
        bool ok = false;
        const qint64 id = request.query.queryItemValue(QStringLiteral("server_id")).toLongLong(&ok);
        for (const Server &s : m_servers) {
            if (ok && s.id == id)
                server = &s;
        }
        if (!server)
            return exchange.respondJson(404, error("unknown server_id"));
    } else {
        for (const Server &s : m_servers) {
            if (s.online && !server)
                server = &s;
        }
        if (!server)
            return exchange.respondJson(503, error("no servers available"));
    }
    if (!server->online)
        return exchange.respondJson(503, error("server is offline"));

    Device *device = nullptr;
    for (Device &d : account.devices) {
        if (d.key == deviceKey)
            device = &d;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!device) {
        if (account.devices.size() >= account.maxDevices)
            return exchange.respondJson(403, error("device limit reached"));
        const auto [privateKey, publicKey] = wireguardKeyPair();
        const QString name = QString::fromUtf8(request.header("X-Device-Name")).trimmed();
        account.devices.append(Device{m_nextDeviceId++, deviceKey, name.isEmpty() ? QStringLiteral("Device") : name, now,
                                      now, privateKey, publicKey, QStringLiteral("10.8.0.%1").arg(m_nextAddress++)});
        device = &account.devices.last();
        if (!m_options.wgInterface.isEmpty()) {
            QProcess::execute(QStringLiteral("wg"), {QStringLiteral("set"), m_options.wgInterface, QStringLiteral("peer"),
                                                     device->publicKey, QStringLiteral("allowed-ips"),
                                                     device->address + QStringLiteral("/32")});
        }
    }
    device->lastSeenAt = now;
    const QString config = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\nDNS = 10.8.0.1\n\n"
                                          "[Peer]\nPublicKey = %3\nEndpoint = %4\nAllowedIPs = 0.0.0.0/0\n")
                                   .arg(device->privateKey, device->address, m_options.serverPublicKey, server->endpoint);
    exchange.respondJson(200, Json{{"config", config.toStdString()},
                                   {"endpoint", server->endpoint.toStdString()},
                                   {"client_ip", device->address.toStdString()}});
}

Json DevBackend::deviceJson(const Device &d, bool isCurrent)
{
    return {{"id", d.id}, {"device_key", d.key.toStdString()}, {"name", d.name.toStdString()},
            {"created_at", iso(d.createdAt).toStdString()}, {"last_seen_at", iso(d.lastSeenAt).toStdString()},
            {"is_current", isCurrent}};
}

void DevBackend::devices(const HttpRequest &request, Account &account, HttpExchange &exchange)
{
    const QString caller = QString::fromUtf8(request.header("X-Device-ID")).trimmed();
    Json list = Json::array();
    for (const Device &d : account.devices)
        list.push_back(deviceJson(d, d.key == caller));
    exchange.respondJson(200, Json{{"devices", list}, {"max_devices", account.maxDevices}});
}

void DevBackend::removeDevice(Account &account, qsizetype index)
{
    const Device device = account.devices.takeAt(index);
    if (!m_options.wgInterface.isEmpty()) {
        QProcess::execute(QStringLiteral("wg"), {QStringLiteral("set"), m_options.wgInterface, QStringLiteral("peer"),
                                                 device.publicKey, QStringLiteral("remove")});
    }
    // The removed device learns it at once on its open event streams.
    for (const QPointer<HttpExchange> &stream : m_streams.values(device.key)) {
        if (stream) {
            stream->write("data: {\"event\":\"device_revoked\"}\n\n");
            stream->close();
        }
    }
    m_streams.remove(device.key);
}

void DevBackend::deleteDevice(const QString &key, Account &account, HttpExchange &exchange)
{
    for (qsizetype i = 0; i < account.devices.size(); ++i) {
        if (account.devices[i].key == key) {
            removeDevice(account, i);
            return exchange.respondJson(200, Json{{"ok", true}});
        }
    }
    exchange.respondJson(404, error("device not found"));
}

void DevBackend::events(const HttpRequest &request, Account &account, HttpExchange *exchange)
{
    const QString key = QString::fromUtf8(request.header("X-Device-ID")).trimmed();
    if (key.isEmpty())
        return exchange->respondJson(400, error("x-device-id header required"));
    exchange->startStream(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}});
    exchange->write(": connected\n\n");
    const bool registered = std::any_of(account.devices.begin(), account.devices.end(),
                                        [&](const Device &d) { return d.key == key; });
    if (!registered) {
        // A device that is no longer on the account must not keep a tunnel.
        exchange->write("data: {\"event\":\"device_revoked\"}\n\n");
        exchange->close();
        return;
    }
    m_streams.insert(key, exchange);
    connect(exchange, &HttpExchange::closed, this, [this, key, exchange] { m_streams.remove(key, exchange); });
}

void DevBackend::handleAdmin(const HttpRequest &request, HttpExchange *exchange)
{
    const QList<QByteArray> parts = request.path.split('/');
    if (request.method == "GET" && request.path == "/admin/devices") {
        Json list = Json::array();
        for (const Account &account : m_accounts) {
            for (const Device &d : account.devices) {
                Json item = deviceJson(d, false);
                item.erase("is_current");
                item["email"] = account.email.toStdString();
                item["address"] = d.address.toStdString();
                list.push_back(item);
            }
        }
        exchange->respondJson(200, Json{{"devices", list}});
    } else if (request.method == "POST" && parts.size() == 5 && parts[1] == "admin" && parts[2] == "devices"
               && parts[4] == "revoke") {
        const QString key = QUrl::fromPercentEncoding(parts[3]);
        for (Account &account : m_accounts) {
            for (qsizetype i = 0; i < account.devices.size(); ++i) {
                if (account.devices[i].key == key) {
                    removeDevice(account, i);
                    exchange->respondJson(200, Json{{"ok", true}});
                    log(request, 200);
                    return;
                }
            }
        }
        exchange->respondJson(404, error("device not found"));
    } else if (request.method == "POST" && parts.size() == 5 && parts[1] == "admin" && parts[2] == "accounts"
               && parts[4] == "subscription") {
        const QString email = QUrl::fromPercentEncoding(parts[3]).toLower();
        const QString active = request.query.queryItemValue(QStringLiteral("active"));
        for (Account &account : m_accounts) {
            if (account.email == email && (active == u"true" || active == u"false")) {
                account.subscriptionActive = active == u"true";
                exchange->respondJson(200, Json{{"ok", true}});
                log(request, 200);
                return;
            }
        }
        exchange->respondJson(404, error("no such account or active=true|false missing"));
    } else {
        exchange->respondJson(404, error("not found"));
    }
    log(request, exchange->status());
}

} // namespace tirvo::devbackend
