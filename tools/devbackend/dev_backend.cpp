/*
 * Answers the HTTP calls of a VPN client and of an admin interface from state held in memory,
 * which is saved to a JSON file after changes when one is configured. Construction reads the
 * accounts file, settles the server's public key and then restores the saved state on top. Each
 * request passes through guarded() to a dispatcher, which finds the account and calls one handler.
 * Handlers change m_state, call saveState() and then answer. Devices are mirrored as peers of a
 * WireGuard interface if one is named, and their open event streams are kept by device key so that
 * a removal reaches them.
 */
#include "devbackend/dev_backend.h"

#include "devbackend/field_reader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPasswordDigestor>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace tirvo::devbackend {

namespace {

// The count is not stored beside the hash, so changing it makes every password hash in an existing
// accounts file fail.
constexpr int kPbkdf2Iterations = 100000;
constexpr auto kTokenLifetimeSecs = 24 * 3600;
// A state file with any other number, or with none, is refused by readState() and set aside. It
// has to change when the layout written by stateJson() does.
constexpr qint64 kStateFormat = 1;
constexpr qint64 kMaxStateBytes = 16 * 1024 * 1024;
// Counted in UTF-16 units, as QString::size() does, so a character outside the basic plane counts
// as two.
constexpr qsizetype kMaxDeviceNameChars = 100;
// Devices live in 10.8.0.0/24; .1 is the server.
constexpr int kFirstAddress = 2;
constexpr int kLastAddress = 254;
// 254 - 2 + 1 = 253 addresses, shared by all accounts. It is also the highest max_devices an
// account may have.
constexpr int kAddressCount = kLastAddress - kFirstAddress + 1;

// The count must be a multiple of 4, because the buffer is filled in whole 32-bit words. The
// callers ask for 16 and 32 bytes.
QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), count / 4);
    return bytes;
}

// Whole seconds in UTC with a trailing Z. Fractions are dropped, so a time read back from the
// state file can be up to a second earlier than the one in memory.
QString iso(const QDateTime &t)
{
    return t.toUTC().toString(Qt::ISODate);
}

// Gives an invalid QDateTime for text it cannot read, so callers test isValid() before they use
// it.
QDateTime parseIso(const QString &text)
{
    return QDateTime::fromString(text, Qt::ISODate);
}

Json error(const char *text)
{
    return {{"error", text}};
}

Json error(const QString &text)
{
    return {{"error", text.toStdString()}};
}

// "wg genkey" and "wg pubkey": real WireGuard keys.
std::pair<QString, QString> wireguardKeyPair()
{
    // Runs synchronously: the thread waits up to five seconds for each of the two processes. A wg
    // that is missing, fails or hangs leaves short or empty output, which the length check below
    // turns into an exception.
    QProcess gen;
    gen.start(QStringLiteral("wg"), {QStringLiteral("genkey")});
    gen.waitForFinished(5000);
    const QByteArray privateKey = gen.readAllStandardOutput().trimmed();
    QProcess pub;
    pub.start(QStringLiteral("wg"), {QStringLiteral("pubkey")});
    // The private key goes in through standard input, so it does not appear in the process list as
    // an argument would. Closing the channel tells wg that the input has ended.
    pub.write(privateKey + '\n');
    pub.closeWriteChannel();
    pub.waitForFinished(5000);
    const QByteArray publicKey = pub.readAllStandardOutput().trimmed();
    // 32 bytes in padded base64 take 44 characters.
    if (privateKey.size() != 44 || publicKey.size() != 44)
        throw std::runtime_error("the wg tool could not make a key pair");
    return {QString::fromLatin1(privateKey), QString::fromLatin1(publicKey)};
}

// A key as wg prints it: 32 bytes in padded base64.
bool isWireguardKey(const QString &key)
{
    // The cheap look at the shape comes first. The length and the one padding sign still allow
    // foreign characters, which the strict decoding below refuses.
    if (key.size() != 44 || !key.endsWith(u'='))
        return false;
    const auto decoded = QByteArray::fromBase64Encoding(key.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 32;
}

// N of a device address 10.8.0.N; 0 when it is none.
int addressHost(const QString &address)
{
    static const QRegularExpression pattern(QStringLiteral("^10\\.8\\.0\\.(\\d{1,3})$"));
    const QRegularExpressionMatch match = pattern.match(address);
    // The pattern lets through up to three digits, such as 999, so the range is checked on the
    // number. Since 0 is outside the range, it can stand for no address.
    const int host = match.hasMatch() ? match.captured(1).toInt() : 0;
    return host >= kFirstAddress && host <= kLastAddress ? host : 0;
}

} // namespace

// Gives salt and key in lower-case hex, joined by a dollar sign: 32 + 1 + 64 = 97 characters with
// a fresh 16-byte salt. Pass no salt to make a new hash, or the stored one to repeat an old hash.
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
    // Covers both a missing separator (-1) and an empty salt (0). An empty salt must not reach
    // hashPassword(), which would take it as a request for a random one.
    if (dollar <= 0)
        return false;
    const QByteArray expected = hashPassword(password, QByteArray::fromHex(stored.left(dollar)));
    // Compare without an early exit.
    if (expected.size() != stored.size())
        return false;
    // Collects the differing bits of all positions, so the time taken does not tell where the
    // first difference is.
    char difference = 0;
    for (qsizetype i = 0; i < expected.size(); ++i)
        difference |= char(expected[i] ^ stored[i]);
    return difference == 0;
}

DevBackend::DevBackend(const QByteArray &accountsJson, Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
    // The order counts: restoreState() lays the saved devices over m_seed and, when there is no
    // state file yet, writes m_state as it stands here.
    parseAccounts(accountsJson);
    m_state.accounts = m_seed;

    // Comments keep idle event streams from looking dead to proxies.
    auto *keepAlive = new QTimer(this);
    // Entries are QPointers, which turn null when their exchange is destroyed, hence the test
    // before each write. A line that starts with a colon is a comment in an event stream, and
    // clients ignore it.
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
        // An empty output counts as failure too, which covers a wg that could not be started at
        // all. The exception ends construction.
        if (show.exitCode() != 0 || m_options.serverPublicKey.isEmpty())
            throw std::runtime_error("cannot read the public key of the WireGuard interface");
    } else if (m_options.serverPublicKey.isEmpty()) {
        // Only the public half is kept, so the configs handed out are well formed but nothing
        // holds the matching private key. Without a configured key it is a new one at each start.
        m_options.serverPublicKey = wireguardKeyPair().second;
    }

    restoreState();
}

// Fills m_seed and m_servers, or throws with the place of the first faulty entry in the message,
// such as accounts[2]. A faulty file therefore stops the start rather than dropping an entry.
void DevBackend::parseAccounts(const QByteArray &accountsJson)
{
    // The last argument turns exceptions off, so broken text yields a discarded value that is
    // tested next.
    const Json root = Json::parse(accountsJson.constData(), accountsJson.constData() + accountsJson.size(), nullptr, false);
    if (root.is_discarded())
        throw std::runtime_error("the accounts file is no valid JSON");
    FieldReader file(root);
    if (!root.is_object() || !file.has("accounts"))
        throw std::runtime_error("the accounts file needs an \"accounts\" array");
    const Json &accounts = file.array("accounts");
    const Json &servers = file.array("servers");
    const auto check = [](const FieldReader &reader) {
        if (!reader.ok())
            throw std::runtime_error(QStringLiteral("the accounts file: %1").arg(reader.error()).toStdString());
    };
    check(file);

    for (std::size_t i = 0; i < accounts.size(); ++i) {
        FieldReader a(accounts[i], QStringLiteral("accounts[%1]").arg(i));
        Account account;
        // Stored in lower case, which findAccount() and the duplicate check below rely on: two
        // entries that differ in case alone are the same account.
        account.email = a.requiredString("email").toLower();
        account.passwordHash = a.requiredString("password_hash").toUtf8();
        account.subscriptionActive = a.boolean("subscription_active", true);
        account.maxDevices = int(a.integer("max_devices", m_options.maxDevicesDefault, 0, kAddressCount));
        const bool listed = std::any_of(m_seed.cbegin(), m_seed.cend(),
                                        [&](const Account &other) { return other.email == account.email; });
        if (listed)
            a.fail("email", QStringLiteral("names an account listed before"));
        check(a);
        m_seed.append(account);
    }
    constexpr qint64 kMaxInt = std::numeric_limits<qint64>::max();
    for (std::size_t i = 0; i < servers.size(); ++i) {
        FieldReader s(servers[i], QStringLiteral("servers[%1]").arg(i));
        Server server;
        server.id = s.integer("id", 0, std::numeric_limits<qint64>::min(), kMaxInt);
        server.name = s.string("name", QStringLiteral("server"));
        server.endpoint = s.string("endpoint");
        server.online = s.boolean("online", true);
        server.peerCount = s.integer("peer_count", 0, 0, kMaxInt);
        server.activePeers = s.integer("active_peers", 0, 0, kMaxInt);
        server.load1 = s.number("load1", 0.0);
        check(s);
        // An endpoint from the options replaces that of every server in the file.
        if (!m_options.endpoint.isEmpty())
            server.endpoint = m_options.endpoint;
        m_servers.append(server);
    }
}

// Expects *problem to be empty and leaves it so on success. On any fault it fills *problem and
// returns an empty State. It works on a local copy and never touches m_state, so a file that is
// faulty halfway through leaves nothing behind.
DevBackend::State DevBackend::readState(const QByteArray &text, QString *problem) const
{
    const Json root = Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        *problem = QStringLiteral("is no JSON object");
        return {};
    }
    // The first problem wins; each reader passes its own on.
    const auto failed = [&](const FieldReader &reader) {
        if (!reader.ok() && problem->isEmpty())
            *problem = QStringLiteral("has a bad value: ") + reader.error();
        return !problem->isEmpty();
    };

    FieldReader file(root);
    State state;
    // Starts from the accounts file, so password hashes and device limits come from there. The
    // state file adds the subscription flag and the devices, and an account it does not mention
    // simply starts without devices.
    state.accounts = m_seed;
    if (file.integer("format", 0, 0, std::numeric_limits<qint64>::max()) != kStateFormat)
        file.fail("format", QStringLiteral("must be %1").arg(kStateFormat));
    // Half the range is the limit here and for device ids, so that adding 1 to an id further down
    // cannot overflow.
    state.nextDeviceId = file.integer("next_device_id", 1, 1, std::numeric_limits<qint64>::max() / 2);
    state.nextAddress = int(file.integer("next_address", kFirstAddress, kFirstAddress, kLastAddress));
    const Json &accounts = file.array("accounts");
    const Json &sessions = file.array("sessions");
    if (failed(file))
        return {};

    // Ids and addresses must be unique over all accounts, because the devices share one network.
    // Device keys are only compared within their own account.
    QSet<qint64> ids;
    QSet<int> hosts;
    QSet<QString> stateEmails;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        const QString where = QStringLiteral("accounts[%1]").arg(i);
        FieldReader a(accounts[i], where);
        const QString email = a.requiredString("email").toLower();
        const bool subscriptionActive = a.boolean("subscription_active", true);
        const Json &devices = a.array("devices");
        if (a.ok() && stateEmails.contains(email))
            a.fail("email", QStringLiteral("names an account listed before"));
        stateEmails.insert(email);
        if (failed(a))
            return {};

        QList<Device> kept;
        QSet<QString> keys;
        for (std::size_t j = 0; j < devices.size(); ++j) {
            FieldReader d(devices[j], QStringLiteral("%1.devices[%2]").arg(where).arg(j));
            Device device;
            device.id = d.integer("id", 0, 1, std::numeric_limits<qint64>::max() / 2);
            device.key = d.requiredString("key");
            device.name = d.string("name", QStringLiteral("Device"));
            device.createdAt = parseIso(d.requiredString("created_at"));
            device.lastSeenAt = parseIso(d.requiredString("last_seen_at"));
            device.privateKey = d.requiredString("private_key");
            device.publicKey = d.requiredString("public_key");
            device.address = d.requiredString("address");
            const int host = addressHost(device.address);
            // The finer checks run only when all fields could be read, so a missing field is
            // reported as missing and not as a malformed key or time.
            if (d.ok()) {
                if (!device.createdAt.isValid())
                    d.fail("created_at", QStringLiteral("is no ISO 8601 time"));
                if (!device.lastSeenAt.isValid())
                    d.fail("last_seen_at", QStringLiteral("is no ISO 8601 time"));
                if (!isWireguardKey(device.privateKey))
                    d.fail("private_key", QStringLiteral("is no WireGuard key"));
                if (!isWireguardKey(device.publicKey))
                    d.fail("public_key", QStringLiteral("is no WireGuard key"));
                if (host == 0)
                    d.fail("address", QStringLiteral("is no address 10.8.0.2 to 10.8.0.254"));
                else if (hosts.contains(host))
                    d.fail("address", QStringLiteral("is given to another device as well"));
                if (ids.contains(device.id))
                    d.fail("id", QStringLiteral("is given to another device as well"));
                if (keys.contains(device.key))
                    d.fail("key", QStringLiteral("names a device listed before"));
            }
            if (failed(d))
                return {};
            ids.insert(device.id);
            hosts.insert(host);
            keys.insert(device.key);
            // Corrects a counter that lags behind: with next_device_id 3 and a device of id 7 the
            // next id becomes 8, so no id is given twice.
            state.nextDeviceId = std::max(state.nextDeviceId, device.id + 1);
            kept.append(device);
        }
        // An account since taken out of the accounts file goes, with its devices.
        for (Account &account : state.accounts) {
            if (account.email == email) {
                account.subscriptionActive = subscriptionActive;
                account.devices = kept;
            }
        }
    }

    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        FieldReader s(sessions[i], QStringLiteral("sessions[%1]").arg(i));
        const QString token = s.requiredString("token");
        const QString email = s.requiredString("email").toLower();
        const QDateTime expiresAt = parseIso(s.requiredString("expires_at"));
        if (s.ok() && !expiresAt.isValid())
            s.fail("expires_at", QStringLiteral("is no ISO 8601 time"));
        if (failed(s))
            return {};
        const bool known = std::any_of(state.accounts.cbegin(), state.accounts.cend(),
                                       [&](const Account &a) { return a.email == email; });
        // A session that has run out or belongs to a removed account is left out quietly. Unlike a
        // malformed entry it does not condemn the file.
        if (known && expiresAt > now)
            state.sessions.insert(token, Session{email, expiresAt});
    }
    return state;
}

// Three outcomes are possible: no file yet, so the first one is written; a good file, whose state
// replaces m_state; or a bad one, which is moved aside. It ends the constructor, because it needs
// the seed accounts and may already add peers.
void DevBackend::restoreState()
{
    const QString path = m_options.stateFile;
    if (path.isEmpty())
        return;
    const QFileInfo info(path);
    // exists() follows links and is false for a link that leads nowhere. The second test keeps
    // such a link from being taken for a first start, so it is handled as an unreadable file
    // instead.
    if (!info.exists() && !info.isSymLink()) {
        saveState();
        return;
    }
    QString problem;
    State restored;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        problem = QStringLiteral("cannot be read (%1)").arg(file.errorString());
    else if (file.size() > kMaxStateBytes)
        problem = QStringLiteral("is larger than %1 bytes").arg(kMaxStateBytes);
    else
        restored = readState(file.readAll(), &problem);
    // Closed before the path is renamed or replaced below.
    file.close();

    if (problem.isEmpty()) {
        m_state = std::move(restored);
        QList<Device> devices;
        for (const Account &account : std::as_const(m_state.accounts))
            devices += account.devices;
        std::fprintf(stderr, "tirvo-devbackend: state restored from %s (%d sessions, %d devices)\n", qPrintable(path),
                     int(m_state.sessions.size()), int(devices.size()));
        // The interface may be new since the last run (the laboratory makes it afresh).
        addPeers(devices);
        // Writes back what was accepted, so sessions and accounts that were left out while reading
        // also disappear from the file.
        saveState();
        return;
    }

    // Kept for a look rather than overwritten by the next change.
    const QString aside = path + QStringLiteral(".damaged");
    // QDir::rename() does not replace an existing file, so an earlier .damaged copy has to go
    // first. Only the latest one is kept.
    QDir().remove(aside);
    if (QDir().rename(path, aside)) {
        std::fprintf(stderr,
                     "tirvo-devbackend: the state file %s %s; it is kept as %s and the backend starts from the "
                     "accounts file\n",
                     qPrintable(path), qPrintable(problem), qPrintable(aside));
        saveState();
    } else {
        std::fprintf(stderr,
                     "tirvo-devbackend: the state file %s %s and cannot be set aside; the backend starts from the "
                     "accounts file and keeps its state in memory only\n",
                     qPrintable(path), qPrintable(problem));
        // With no path saveState() skips writing, so the file that could not be moved is not
        // overwritten.
        m_options.stateFile.clear();
    }
}

// The field names and formats must match what readState() expects. Password hashes and device
// limits are left out, since they come from the accounts file at each start.
Json DevBackend::stateJson() const
{
    Json accounts = Json::array();
    for (const Account &account : m_state.accounts) {
        Json devices = Json::array();
        for (const Device &d : account.devices) {
            devices.push_back({{"id", d.id},
                               {"key", d.key.toStdString()},
                               {"name", d.name.toStdString()},
                               {"created_at", iso(d.createdAt).toStdString()},
                               {"last_seen_at", iso(d.lastSeenAt).toStdString()},
                               {"private_key", d.privateKey.toStdString()},
                               {"public_key", d.publicKey.toStdString()},
                               {"address", d.address.toStdString()}});
        }
        accounts.push_back({{"email", account.email.toStdString()},
                            {"subscription_active", account.subscriptionActive},
                            {"devices", devices}});
    }
    Json sessions = Json::array();
    for (auto it = m_state.sessions.cbegin(); it != m_state.sessions.cend(); ++it) {
        sessions.push_back({{"token", it.key().toStdString()},
                            {"email", it->email.toStdString()},
                            {"expires_at", iso(it->expiresAt).toStdString()}});
    }
    return {{"format", kStateFormat},
            {"next_device_id", m_state.nextDeviceId},
            {"next_address", m_state.nextAddress},
            {"accounts", accounts},
            {"sessions", sessions}};
}

// Called after each change, and it also drops expired sessions from memory, even when no state
// file is configured. A failed write is only reported: the change stands and the request still
// succeeds.
void DevBackend::saveState()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    m_state.sessions.removeIf([&](const auto &it) { return it.value().expiresAt < now; });
    if (m_options.stateFile.isEmpty())
        return;
    // Invalid UTF-8 in a string is written as the replacement character. The library's default
    // would be to throw here.
    const QByteArray text = QByteArray::fromStdString(stateJson().dump(1, '\t', false, Json::error_handler_t::replace)) + '\n';
    // QSaveFile writes to a temporary file and puts it in place at commit(), so a failure halfway
    // leaves the previous state file whole. The permissions are narrowed before the first byte is
    // written.
    QSaveFile file(m_options.stateFile);
    // It holds private keys and tokens: the owner's alone, whatever the umask says.
    const bool saved = file.open(QIODevice::WriteOnly)
            && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) && file.write(text) == text.size()
            && file.commit();
    if (!saved) {
        std::fprintf(stderr, "tirvo-devbackend: cannot write the state file %s (%s); the change is kept in memory only\n",
                     qPrintable(m_options.stateFile), qPrintable(file.errorString()));
    }
}

// Hands all devices to a single wg call, with one peer and allowed-ips group for each. The /32
// limits a peer to its own tunnel address. A failure is reported and the devices stay registered.
void DevBackend::addPeers(const QList<Device> &devices)
{
    if (m_options.wgInterface.isEmpty() || devices.isEmpty())
        return;
    QStringList args{QStringLiteral("set"), m_options.wgInterface};
    for (const Device &d : devices)
        args << QStringLiteral("peer") << d.publicKey << QStringLiteral("allowed-ips") << d.address + QStringLiteral("/32");
    // execute() gives a negative value when wg cannot be started or crashes, so the comparison
    // with 0 catches that as well as an error exit.
    if (QProcess::execute(QStringLiteral("wg"), args) != 0) {
        std::fprintf(stderr, "tirvo-devbackend: wg could not add %d peer(s) to %s\n", int(devices.size()),
                     qPrintable(m_options.wgInterface));
    }
}

void DevBackend::log(const HttpRequest &request, int status) const
{
    // Method, path and status only: never a body, a token or a key.
    std::fprintf(stderr, "%s %s %d\n", request.method.constData(), request.path.constData(), status);
}

// The result points into m_state.accounts, so changes through it are changes to the live state. It
// must not be used after reset(), which replaces the list.
DevBackend::Account *DevBackend::findAccount(const QString &email)
{
    const QString wanted = email.trimmed().toLower();
    for (Account &account : m_state.accounts) {
        if (account.email == wanted)
            return &account;
    }
    return nullptr;
}

// A null result means that the 401 has already been sent, so the caller has nothing left to do.
// The account is looked up again for each request instead of being kept in the session.
DevBackend::Account *DevBackend::authenticate(const HttpRequest &request, HttpExchange &exchange)
{
    const QByteArray authorization = request.header("Authorization");
    // The prefix with its blank is 7 characters, so the size test refuses a header that ends right
    // after it.
    if (!authorization.startsWith("Bearer ") || authorization.size() <= 7) {
        exchange.respondJson(401, error("missing bearer token"));
        return nullptr;
    }
    const auto it = m_state.sessions.constFind(QString::fromLatin1(authorization.mid(7)));
    if (it == m_state.sessions.constEnd() || it->expiresAt < QDateTime::currentDateTimeUtc()) {
        exchange.respondJson(401, error("invalid token"));
        return nullptr;
    }
    if (Account *account = findAccount(it->email))
        return account;
    exchange.respondJson(401, error("invalid token"));
    return nullptr;
}

void DevBackend::handleApi(const HttpRequest &request, HttpExchange *exchange)
{
    guarded(&DevBackend::dispatchApi, request, exchange);
}

void DevBackend::handleAdmin(const HttpRequest &request, HttpExchange *exchange)
{
    guarded(&DevBackend::dispatchAdmin, request, exchange);
}

void DevBackend::guarded(void (DevBackend::*dispatch)(const HttpRequest &, HttpExchange *), const HttpRequest &request,
                         HttpExchange *exchange)
{
    // Catches what handlers throw, such as the failure of wireguardKeyPair() when a device is
    // added.
    try {
        (this->*dispatch)(request, exchange);
    } catch (const std::exception &e) {
        // Nothing may leave the server's slot: it would end the backend, and every client's session.
        std::fprintf(stderr, "tirvo-devbackend: %s %s failed: %s\n", request.method.constData(), request.path.constData(),
                     e.what());
        exchange->respondJson(500, error("internal error"));
    } catch (...) {
        exchange->respondJson(500, error("internal error"));
    }
    // Logged last, because the status is known only after the handler has answered. For an event
    // stream this is when it has been opened, not when it ends.
    log(request, exchange->status());
}

void DevBackend::dispatchApi(const HttpRequest &request, HttpExchange *exchange)
{
    const QByteArray &path = request.path;
    const QByteArray &method = request.method;
    // Answers 405 itself when the method is wrong. It is asked before authenticate(), so a wrong
    // method gets 405 even without a token.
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
        // This branch must stay ahead of the one for a single device, whose pattern the path fits
        // as well. events() takes the exchange by pointer because it keeps it beyond this call.
        if (allow("GET"))
            if (Account *account = authenticate(request, *exchange))
                events(request, *account, exchange);
    } else if (path.startsWith("/api/v1/devices/") && path.count('/') == 4) {
        // Four slashes mean that exactly one part follows the prefix, which is 16 characters long.
        // The key is decoded after this test, so an encoded slash inside it does not count as a
        // separator.
        if (allow("DELETE"))
            if (Account *account = authenticate(request, *exchange))
                deleteDevice(QUrl::fromPercentEncoding(path.mid(16)), *account, *exchange);
    } else {
        exchange->respondJson(404, error("not found"));
    }
}

void DevBackend::login(const HttpRequest &request, HttpExchange &exchange)
{
    const Json body = Json::parse(request.body.constData(), request.body.constData() + request.body.size(), nullptr, false);
    if (!body.is_object())
        return exchange.respondJson(400, error("invalid json"));
    FieldReader fields(body);
    const QString email = fields.string("email").trimmed().toLower();
    const QString password = fields.string("password");
    if (!fields.ok())
        return exchange.respondJson(400, error(fields.error()));
    // Runs after the type check, so a password of the wrong type gets the reader's own message. An
    // empty password passes here and is left to the hash comparison.
    if (email.isEmpty() || !fields.has("password"))
        return exchange.respondJson(400, error("email required"));
    const Account *account = findAccount(email);
    // An unknown address and a wrong password get the same answer, so the reply does not tell
    // which accounts exist.
    if (!account || !checkPassword(password, account->passwordHash))
        return exchange.respondJson(401, error("invalid email or password"));

    // 32 random bytes become 43 characters of the URL alphabet without padding, so the token fits
    // into a header as it is.
    const QString token = QString::fromLatin1(randomBytes(32).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    const QDateTime expiry = QDateTime::currentDateTimeUtc().addSecs(kTokenLifetimeSecs);
    // Each login adds a session and leaves earlier ones alone, so several computers can be signed
    // in to one account.
    m_state.sessions.insert(token, Session{account->email, expiry});
    saveState();
    exchange.respondJson(200, Json{{"token", token.toStdString()},
                                   {"email", account->email.toStdString()},
                                   {"expires_at", iso(expiry).toStdString()}});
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

// Returns a pointer into account.devices, good until that list changes, or null once the 503 has
// been sent. The device limit is for the caller to check beforehand, and saving is for the caller
// to do afterwards.
DevBackend::Device *DevBackend::addDevice(Account &account, const QString &key, const QString &name,
                                          HttpExchange &exchange)
{
    QSet<int> used;
    for (const Account &a : std::as_const(m_state.accounts)) {
        for (const Device &d : a.devices)
            used.insert(addressHost(d.address));
    }
    // Onwards from the last address given, so that a removed device's address is not handed
    // out again at once.
    int host = 0;
    for (int i = 0; i < kAddressCount && host == 0; ++i) {
        // Counts in a ring: with nextAddress at 254 the first try is 2 + 252 % 253 = 254 and the
        // second 2 + 253 % 253 = 2. After 253 tries each address has been looked at once.
        const int candidate = kFirstAddress + (m_state.nextAddress - kFirstAddress + i) % kAddressCount;
        if (!used.contains(candidate))
            host = candidate;
    }
    if (host == 0) {
        exchange.respondJson(503, error("no free tunnel address"));
        return nullptr;
    }
    // Made only once an address is found, and before anything is changed. If wg fails, the
    // exception leaves the device list and both counters as they were.
    const auto [privateKey, publicKey] = wireguardKeyPair();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    account.devices.append(Device{m_state.nextDeviceId++, key, name, now, now, privateKey, publicKey,
                                  QStringLiteral("10.8.0.%1").arg(host)});
    m_state.nextAddress = host == kLastAddress ? kFirstAddress : host + 1;
    addPeers({account.devices.last()});
    return &account.devices.last();
}

// Doubles as registration: the first request with a new device key adds the device, and later ones
// get the same keys and address again. The checks run from account to server to device, so a
// refusal for an offline server uses up no device slot.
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
            // Text that is no number leaves ok false, so nothing matches and the answer is the 404
            // for an unknown id.
            if (ok && s.id == id)
                server = &s;
        }
        if (!server)
            return exchange.respondJson(404, error("unknown server_id"));
    } else {
        for (const Server &s : m_servers) {
            // The second condition keeps the first online server in file order. Later ones are not
            // compared by load.
            if (s.online && !server)
                server = &s;
        }
        if (!server)
            return exchange.respondJson(503, error("no servers available"));
    }
    // Only a server asked for by id can still be offline here, since the other branch picks online
    // ones.
    if (!server->online)
        return exchange.respondJson(503, error("server is offline"));

    Device *device = nullptr;
    for (Device &d : account.devices) {
        if (d.key == deviceKey)
            device = &d;
    }
    if (!device) {
        // Applies to new devices only. One already registered keeps getting its config even if the
        // account's limit has since been lowered.
        if (account.devices.size() >= account.maxDevices)
            return exchange.respondJson(403, error("device limit reached"));
        const QString name = QString::fromUtf8(request.header("X-Device-Name")).trimmed();
        device = addDevice(account, deviceKey, name.isEmpty() ? QStringLiteral("Device") : name, exchange);
        if (!device)
            return;
    }
    device->lastSeenAt = QDateTime::currentDateTimeUtc();
    saveState();
    // The four values go in with a single arg() call, which replaces all markers at once. In
    // chained calls a percent sign and digit inside one value could be taken for a marker.
    const QString config = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\nDNS = 10.8.0.1\n\n"
                                          "[Peer]\nPublicKey = %3\nEndpoint = %4\nAllowedIPs = 0.0.0.0/0\n")
                                   .arg(device->privateKey, device->address, m_options.serverPublicKey, server->endpoint);
    exchange.respondJson(200, Json{{"config", config.toStdString()},
                                   {"endpoint", server->endpoint.toStdString()},
                                   {"client_ip", device->address.toStdString()}});
}

// Leaves out both WireGuard keys and the tunnel address, so a device list does not carry them.
Json DevBackend::deviceJson(const Device &d, bool isCurrent)
{
    return {{"id", d.id}, {"device_key", d.key.toStdString()}, {"name", d.name.toStdString()},
            {"created_at", iso(d.createdAt).toStdString()}, {"last_seen_at", iso(d.lastSeenAt).toStdString()},
            {"is_current", isCurrent}};
}

Json DevBackend::adminDeviceJson(const Account &account, const Device &d)
{
    Json item = deviceJson(d, false);
    // Tells the caller's own device apart from others, which has no meaning for an admin request.
    item.erase("is_current");
    item["email"] = account.email.toStdString();
    item["address"] = d.address.toStdString();
    return item;
}

void DevBackend::devices(const HttpRequest &request, Account &account, HttpExchange &exchange)
{
    // Trimmed in the same way as in vpnConfig(), so that the key compares equal to the registered
    // one.
    const QString caller = QString::fromUtf8(request.header("X-Device-ID")).trimmed();
    Json list = Json::array();
    for (const Device &d : account.devices)
        list.push_back(deviceJson(d, d.key == caller));
    exchange.respondJson(200, Json{{"devices", list}, {"max_devices", account.maxDevices}});
}

// The index must be valid, and the caller saves afterwards. Everything behind the index moves up,
// so callers searching in a loop return straight after the call.
void DevBackend::removeDevice(Account &account, qsizetype index)
{
    // A copy, because the entry leaves the list here while its keys are needed further down.
    const Device device = account.devices.takeAt(index);
    if (!m_options.wgInterface.isEmpty()) {
        QProcess::execute(QStringLiteral("wg"), {QStringLiteral("set"), m_options.wgInterface, QStringLiteral("peer"),
                                                 device.publicKey, QStringLiteral("remove")});
    }
    // The removed device learns it at once on its open event streams.
    int told = 0;
    // values() returns a list of its own. Closing a stream can lead to the closed handler set in
    // events(), which takes entries out of m_streams, and the loop must not depend on that.
    for (const QPointer<HttpExchange> &stream : m_streams.values(device.key)) {
        if (stream) {
            stream->write("data: {\"event\":\"device_revoked\"}\n\n");
            stream->close();
            ++told;
        }
    }
    m_streams.remove(device.key);
    if (told) {
        // When, for the benchmarks' revocation → stop figure (CLOCK_MONOTONIC, as the helper's).
        timespec now{};
        // Read after the writes, as one number of nanoseconds: 12 s and 5 ns give 12000000005.
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::fprintf(stderr, "tirvo-devbackend: device_revoked written to %d stream(s) at %lld\n", told,
                     (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    }
}

// Removes the devices one by one first, so that their peers leave the interface and their streams
// are told. Then the state starts afresh from the accounts file, which also ends all sessions and
// restores the subscription flags. One save at the end covers it all.
void DevBackend::reset()
{
    for (Account &account : m_state.accounts) {
        while (!account.devices.isEmpty())
            removeDevice(account, account.devices.size() - 1);
    }
    m_state = State{};
    m_state.accounts = m_seed;
    saveState();
}

// Searches the caller's own account only, so a key registered under another account gives the same
// 404 as an unknown one.
void DevBackend::deleteDevice(const QString &key, Account &account, HttpExchange &exchange)
{
    for (qsizetype i = 0; i < account.devices.size(); ++i) {
        if (account.devices[i].key == key) {
            removeDevice(account, i);
            saveState();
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
    // The stream is opened before the device is looked up, so an unregistered device gets status
    // 200 and the revocation event rather than an error status. A client therefore has to fetch
    // its config before it listens.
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
    // Removes just this pair, so other streams of the same device stay listed. The key is captured
    // by value because the local one is gone by the time the signal comes.
    connect(exchange, &HttpExchange::closed, this, [this, key, exchange] { m_streams.remove(key, exchange); });
}

void DevBackend::adminAddDevice(const HttpRequest &request, Account &account, HttpExchange &exchange)
{
    const Json body = Json::parse(request.body.constData(), request.body.constData() + request.body.size(), nullptr, false);
    if (body.is_discarded())
        return exchange.respondJson(400, error("the body is no valid JSON"));
    FieldReader fields(body);
    const QString name = fields.requiredString("name");
    if (fields.ok() && name.size() > kMaxDeviceNameChars)
        fields.fail("name", QStringLiteral("must be at most %1 characters").arg(kMaxDeviceNameChars));
    if (!fields.ok())
        return exchange.respondJson(400, error(fields.error()));
    // The limit is the one vpnConfig() applies, but the answer is 409 with the numbers in it
    // instead of 403.
    if (account.devices.size() >= account.maxDevices) {
        return exchange.respondJson(409, error(QStringLiteral("device limit reached: %1 has %2 of %3 devices")
                                                       .arg(account.email)
                                                       .arg(account.devices.size())
                                                       .arg(account.maxDevices)));
    }
    // As another computer of the account would, with a device identifier of its own.
    const Device *device = addDevice(account, QUuid::createUuid().toString(QUuid::WithoutBraces), name, exchange);
    if (!device)
        return;
    saveState();
    // The pointer still holds after saveState(), which removes expired sessions but leaves the
    // device lists alone.
    exchange.respondJson(200, adminDeviceJson(account, *device));
}

// Matches on the parts of the path: /admin/accounts/a@b/devices splits into five, the first of
// them empty. Handlers return as soon as they have removed a device.
void DevBackend::dispatchAdmin(const HttpRequest &request, HttpExchange *exchange)
{
    // "", "admin", then the resource's parts.
    const QList<QByteArray> parts = request.path.split('/');
    const QByteArray &method = request.method;
    // Decoded after the split, so an encoded slash stays inside its part. An index past the end
    // gives an empty text.
    const auto part = [&](qsizetype i) { return QUrl::fromPercentEncoding(parts.value(i)); };
    const bool isAdmin = parts.size() >= 3 && parts[0].isEmpty() && parts[1] == "admin";
    const bool isAccount = isAdmin && parts.size() >= 5 && parts[2] == "accounts";
    // Null both for paths of another kind and for an unknown address, so each account branch tests
    // it before use.
    Account *account = isAccount ? findAccount(part(3)) : nullptr;
    const auto noAccount = [&] { exchange->respondJson(404, error(QStringLiteral("no account %1").arg(part(3)))); };

    if (method == "GET" && request.path == "/admin/devices") {
        Json list = Json::array();
        for (const Account &a : std::as_const(m_state.accounts)) {
            for (const Device &d : a.devices)
                list.push_back(adminDeviceJson(a, d));
        }
        exchange->respondJson(200, Json{{"devices", list}});
    } else if (method == "POST" && request.path == "/admin/reset") {
        reset();
        exchange->respondJson(200, Json{{"ok", true}});
    } else if (method == "POST" && isAdmin && parts.size() == 5 && parts[2] == "devices" && parts[4] == "revoke") {
        const QString key = part(3);
        // No account is named in this path, so all are searched and the first device with the key
        // is removed.
        for (Account &a : m_state.accounts) {
            for (qsizetype i = 0; i < a.devices.size(); ++i) {
                if (a.devices[i].key == key) {
                    removeDevice(a, i);
                    saveState();
                    return exchange->respondJson(200, Json{{"ok", true}});
                }
            }
        }
        exchange->respondJson(404, error("device not found"));
    } else if (method == "POST" && isAccount && parts.size() == 5 && parts[4] == "subscription") {
        const QString active = request.query.queryItemValue(QStringLiteral("active"));
        if (!account)
            return noAccount();
        if (active != u"true" && active != u"false")
            return exchange->respondJson(400, error("active must be true or false"));
        // Takes effect at the next config request. Peers already on the interface and open event
        // streams are left as they are.
        account->subscriptionActive = active == u"true";
        saveState();
        exchange->respondJson(200, Json{{"ok", true}});
    } else if (isAccount && parts.size() == 5 && parts[4] == "devices" && (method == "GET" || method == "POST")) {
        if (!account)
            return noAccount();
        if (method == "POST")
            return adminAddDevice(request, *account, *exchange);
        Json list = Json::array();
        for (const Device &d : account->devices)
            list.push_back(adminDeviceJson(*account, d));
        exchange->respondJson(200, Json{{"email", account->email.toStdString()},
                                        {"max_devices", account->maxDevices},
                                        {"devices", list}});
    } else if (method == "DELETE" && isAccount && parts.size() == 6 && parts[4] == "devices") {
        if (!account)
            return noAccount();
        // Six parts here: the device key follows the word devices, and the search stays within the
        // named account.
        const QString key = part(5);
        for (qsizetype i = 0; i < account->devices.size(); ++i) {
            if (account->devices[i].key == key) {
                removeDevice(*account, i);
                saveState();
                return exchange->respondJson(200, Json{{"ok", true}});
            }
        }
        exchange->respondJson(404, error(QStringLiteral("%1 has no device %2").arg(account->email, key)));
    } else {
        exchange->respondJson(404, error("not found"));
    }
}

} // namespace tirvo::devbackend
