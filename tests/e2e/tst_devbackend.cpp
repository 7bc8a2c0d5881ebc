// The client's backend code against the running development backend.
#include "core/services/api_client.h"
#include "core/services/config_parser.h"
#include "core/services/device_session_monitor.h"
#include "core/services/vpn_service.h"
#include "fixtures/fake_clock.h"
#include "fixtures/guarded_test.h"
#include "fixtures/in_memory_secure_store.h"
#include "fixtures/scripted_tunnel_controller.h"
#include "fixtures/task_helpers.h"
#include "fixtures/test_printers.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

using namespace tirvo;
using test::errorOf;

namespace {

const QString kPassword = QStringLiteral("tirvo-demo-2026");

// Binding to port 0 lets the system choose a port. The probe closes on return, so the number was
// free a moment ago but is not reserved, and another process can take it before the backend binds
// it.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The permission bits of a path; -1 when it is missing.
int modeOf(const QString &path)
{
    struct stat st {};
    // The mask drops the file type bits that st_mode also carries: a regular file with mode
    // 0100600 gives 0600, which tests can compare directly.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Empty when the configuration has no such line. Two empty results compare equal, so a test that
// compares two configurations has to check as well that one result is not empty.
QString privateKeyLine(const QString &config)
{
    return QRegularExpression(u"PrivateKey = \\S+"_qs).match(config).captured();
}

// What one admin command left behind. The exit code stays -1 unless the process ended normally;
// out is trimmed, so a printed device key can be used as it is, while err keeps its line ends for
// exact comparison.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// A backend of one test's own, on ports of its own, started and stopped as the test needs;
// its standard error is kept for the test to read.
class OwnBackend
{
public:
    // Holds the arguments that are the same for each start. The ports are left out and appended by
    // startOnce(), because start() may have to replace them between attempts.
    OwnBackend(const QString &certDir, QStringList extraArgs,
               const QString &accounts = QStringLiteral(TIRVO_SOURCE_DIR "/tools/devbackend/sample-accounts.json"))
        : m_port(freePort()), m_adminPort(freePort())
    {
        m_args = QStringList{"serve", "--accounts", accounts, "--cert", certDir + u"/server.pem"_qs, "--key",
                             certDir + u"/server.key"_qs}
                + extraArgs;
        m_process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    }
    // A failed QVERIFY returns from the test at once, so the destructor is what ends the process
    // then.
    ~OwnBackend() { stop(); }

    // Takes effect at the next start, so call it before start(); a running process keeps the
    // environment it was given.
    void setEnvironment(const QProcessEnvironment &env) { m_process.setProcessEnvironment(env); }
    // Built from the current port on each call, and start() may change that port, so ask for it
    // after start(). A restart tries the old ports first, which is how clients made before a
    // stop() reach the backend again.
    QString origin() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }
    QProcess &process() { return m_process; }
    // Covers the latest attempt only, up to the moment startOnce() returned: each attempt clears
    // it, and nothing is added while the backend runs on.
    const QByteArray &errors() const { return m_errors; }

    // True once it serves; false when it ended first (errors() says why). Ports that were free a
    // moment ago may be taken by now (any outgoing connection on the machine may get one): a
    // start that finds one taken tries two others.
    bool start()
    {
        // The first round uses the ports already held, from the constructor or the previous run;
        // the later four each draw a new pair.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0) {
                m_port = freePort();
                m_adminPort = freePort();
            }
            // Only a taken port is worth another attempt. Success ends the loop, and so does any
            // other error, such as a bad accounts file, which would come back the same on new
            // ports.
            if (startOnce() || !m_errors.contains("already in use"))
                break;
        }
        return m_errors.contains("tirvo-devbackend: serving");
    }

    // One attempt on the current ports: starts the process and reads its standard error until the
    // serving line appears, the process ends or 30 seconds are over.
    bool startOnce()
    {
        // Without this, a restart would find the serving line of the previous run and report
        // success before the new process is up.
        m_errors.clear();
        // waitForReadyRead() watches the current read channel only, which is standard output by
        // default. The serving line comes on standard error, so the wait below depends on this
        // switch.
        m_process.setReadChannel(QProcess::StandardError);
        m_process.start(QStringLiteral(TIRVO_DEVBACKEND), m_args
                                + QStringList{"--port", QString::number(m_port), "--admin-port", QString::number(m_adminPort)});
        const QDeadlineTimer deadline(30000);
        // The text is gathered in m_errors and searched as a whole, since a line may arrive in
        // several pieces.
        while (!m_errors.contains("tirvo-devbackend: serving") && !deadline.hasExpired()) {
            // A false result may just mean 100 ms without output, so the process state decides
            // whether to give up. The short wait also lets the loop notice the deadline.
            if (!m_process.waitForReadyRead(100) && m_process.state() == QProcess::NotRunning)
                break;
            m_errors += m_process.readAllStandardError();
        }
        // Picks up what a process that ended early wrote last; that is usually the reason a test
        // wants to see, and start() looks in it for a taken port.
        m_errors += m_process.readAllStandardError();
        return m_errors.contains("tirvo-devbackend: serving");
    }

    // Asks the process to end and waits up to ten seconds for it. Ports and arguments stay as they
    // are, so start() can follow directly, and a second stop() does nothing.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        m_process.waitForFinished(10000);
    }

    // Runs the same program as a separate admin command against this backend and blocks until it
    // ends, for at most 20 seconds. The second argument aims the command at another port, for the
    // case where no backend answers.
    Run admin(const QStringList &words, const QString &adminPort = {}) const
    {
        QProcess p;
        p.start(QStringLiteral(TIRVO_DEVBACKEND),
                QStringList{"admin", "--admin-port", adminPort.isEmpty() ? QString::number(m_adminPort) : adminPort}
                        + words);
        p.waitForFinished(20000);
        // The exit code means nothing after a crash, so a crash is reported as -1 and cannot pass
        // for one of the program's own codes.
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().trimmed(),
                p.readAllStandardError()};
    }

private:
    quint16 m_port;
    quint16 m_adminPort;
    QStringList m_args;
    QProcess m_process;
    QByteArray m_errors;
};

} // namespace

// Tests up to malformedRequestsGetJsonErrors share m_backend and its state, and Qt Test runs the
// slots in the order they are declared. That order matters: serversConfigurationsAndDevices leaves
// two devices on the demo account, and removalReachesTheEventStreamAtOnce deletes one of them and
// counts the other. The later tests start an OwnBackend each, because they need a fresh account,
// other arguments or a restart. Put a new test that fills an account or resets state on a backend
// of its own.
class TestDevBackend : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The shared backend. Its ports are fixed once in initTestCase() and kept in m_origin and
    // m_adminPort.
    QProcess m_backend;
    QString m_origin;
    quint16 m_adminPort = 0;
    // The authority certificate made for this run. Clients and raw sockets need it to accept the
    // backend's certificate, on the shared backend and on each OwnBackend alike.
    QList<QSslCertificate> m_ca;

    // An empty deviceId gives a client that names no device, which the backend refuses a
    // configuration. Otherwise the device name comes from the first four characters:
    // "aaaaaaaa-0000-..." becomes "pc-aaaa". An empty origin means the shared backend.
    std::unique_ptr<ApiClient> client(const QString &deviceId, const QString &origin = {})
    {
        auto api = std::make_unique<ApiClient>(origin.isEmpty() ? m_origin : origin, m_ca);
        if (!deviceId.isEmpty()) {
            api->setDeviceId(deviceId);
            api->setDeviceName(u"pc-"_qs + deviceId.left(4));
        }
        return api;
    }

    // A helper that returns just the token, not to be confused with the test slot signIn() without
    // arguments below. It works against whichever backend the client was made for.
    QString signIn(ApiClient &api, const QString &email = u"demo@tirvo.mn"_qs)
    {
        return test::await(api.login(email, kPassword)).token;
    }

    // One raw request over TLS; the whole answer as sent.
    QByteArray raw(const QByteArray &request)
    {
        QSslSocket socket;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // The authority has to be in place before connectToHostEncrypted(), as the handshake
        // checks the backend's certificate against it.
        tls.addCaCertificates(m_ca);
        socket.setSslConfiguration(tls);
        socket.connectToHostEncrypted(u"127.0.0.1"_qs, QUrl(m_origin).port());
        // The failure is returned as text instead of failing the test, because initTestCase()
        // calls this repeatedly and reads the "no TLS" prefix as "not ready yet".
        if (!socket.waitForEncrypted(5000))
            return "no TLS: " + socket.errorString().toUtf8();
        return exchange(socket, request);
    }

    // One raw request to the admin port (plain HTTP).
    QByteArray rawAdmin(const QByteArray &request)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_adminPort);
        if (!socket.waitForConnected(5000))
            return "no connection: " + socket.errorString().toUtf8();
        return exchange(socket, request);
    }

    // Sends the request and collects the answer until the other side closes or five seconds pass
    // without data. No length is parsed, so a backend that kept the connection open would cost
    // those five seconds but still give its answer.
    static QByteArray exchange(QTcpSocket &socket, const QByteArray &request)
    {
        socket.write(request);
        QByteArray answer;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
            answer += socket.readAll();
        // The last read takes bytes that arrived together with the close, after which the loop's
        // state check no longer lets it run.
        return answer + socket.readAll();
    }

    // Each OwnBackend serves with the same certificate as the shared one, so client() works for it
    // with the same m_ca.
    QString certDir() const { return m_dir.path(); }

    // The status of the backend's refusal; 0 when the task did not fail with one.
    template<typename T>
    static int refusal(QCoro::Task<T> task)
    {
        // The result is compared with an expected status such as 403. A task that succeeds gives
        // 0, so an unexpected success fails that comparison too.
        const auto e = errorOf<ApiException>(std::move(task));
        return e ? e->statusCode().value_or(0) : 0;
    }

private slots:
    // The order is fixed: the script writes the certificates, the authority is loaded from them,
    // and only then does the backend start, since the readiness check at the end needs m_ca for
    // its handshake.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // execute() returns the script's exit code, or a negative number when it could not be run
        // or crashed, so comparing with 0 covers these cases as well.
        QCOMPARE(QProcess::execute(QStringLiteral(TIRVO_SOURCE_DIR "/scripts/dev-cert"), {m_dir.path()}), 0);
        QFile ca(m_dir.filePath(u"ca.pem"_qs));
        QVERIFY(ca.open(QIODevice::ReadOnly));
        m_ca = QSslCertificate::fromData(ca.readAll(), QSsl::Pem);
        const quint16 port = freePort();
        m_adminPort = freePort();
        m_origin = QStringLiteral("https://127.0.0.1:%1").arg(port);
        // Messages of the shared backend go straight to the test's own standard error; OwnBackend
        // collects them instead, because its tests check them.
        m_backend.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_backend.start(QStringLiteral(TIRVO_DEVBACKEND),
                        {"serve", "--accounts", QStringLiteral(TIRVO_SOURCE_DIR "/tools/devbackend/sample-accounts.json"),
                         "--cert", m_dir.filePath(u"server.pem"_qs), "--key", m_dir.filePath(u"server.key"_qs),
                         "--port", QString::number(port), "--admin-port", QString::number(m_adminPort)});
        QVERIFY(m_backend.waitForStarted());
        // waitForStarted() only says that the process exists, not that it listens yet. This
        // repeats a request until a handshake succeeds; what the backend answers to it does not
        // matter.
        QTRY_VERIFY(!raw("GET /policy HTTP/1.1\r\nHost: x\r\n\r\n").startsWith("no TLS"));
    }

    void cleanupTestCase()
    {
        m_backend.terminate();
        m_backend.waitForFinished(5000);
    }

    void signIn()
    {
        auto api = client({});
        const auto refused = errorOf<ApiException>(api->login(u"demo@tirvo.mn"_qs, u"wrong password"_qs));
        QVERIFY(refused);
        QCOMPARE(refused->message(), u"Имэйл эсвэл нууц үг буруу байна"_qs);
        QCOMPARE(refused->statusCode(), 401);
        const AuthSession s = test::await(api->login(u"  Demo@Tirvo.mn "_qs.trimmed(), kPassword));
        QCOMPARE(s.email, u"demo@tirvo.mn"_qs);
        QVERIFY(s.expiresAt.isUtc());
        QVERIFY(!s.token.isEmpty());
    }

    // Follows one account from its first configuration to its device limit. Devices a and b stay
    // registered afterwards, and the next test depends on that.
    void serversConfigurationsAndDevices()
    {
        auto a = client(u"aaaaaaaa-0000-4000-8000-000000000001"_qs);
        const QString token = signIn(*a);

        // These figures come from sample-accounts.json: four servers in a fixed order, the last
        // one offline. A change to that file has to be followed here and in the restart tests,
        // which count four as well.
        const auto servers = test::await(a->fetchServers(token));
        QCOMPARE(servers.size(), 4);
        QCOMPARE(servers[0].displayName(), u"mongolia 1"_qs);
        QVERIFY(!servers[3].online);

        // No server is named here, so the choice is the backend's.
        const ServerVpnConfig issued = test::await(a->fetchVpnConfig(token, std::nullopt));
        const VpnConfig parsed = ConfigParser::parse(issued.config, u"VPN (demo@tirvo.mn)"_qs);
        QCOMPARE(parsed.serverAddress, issued.endpoint);
        QVERIFY(issued.config.contains(u"AllowedIPs = 0.0.0.0/0"));
        QVERIFY(issued.config.contains(u"Address = "_qs + issued.clientIp + u"/32"_qs));
        // Asking again for the same device gives the same identity.
        QCOMPARE(test::await(a->fetchVpnConfig(token, 2)).clientIp, issued.clientIp);

        const auto unknown = errorOf<ApiException>(a->fetchVpnConfig(token, 99));
        QVERIFY(unknown);
        QCOMPARE(unknown->message(), u"Сервер олдсонгүй"_qs);
        // Id 4 is in the list but offline, while 99 above does not exist. The two have different
        // messages.
        const auto offline = errorOf<ApiException>(a->fetchVpnConfig(token, 4));
        QVERIFY(offline);
        QCOMPARE(offline->message(), u"Сервер түр унтарсан байна"_qs);

        // The token is a valid one, so the refusal can only come from the device id the client
        // does not send.
        auto nameless = client({});
        const auto noDevice = errorOf<ApiException>(nameless->fetchVpnConfig(token, std::nullopt));
        QVERIFY(noDevice);
        QCOMPARE(noDevice->message(), u"Төхөөрөмжийн мэдээлэл дутуу байна"_qs);

        const auto list = test::await(a->fetchDevices(token));
        QCOMPARE(list.maxDevices, 2);
        // One device after two issued configurations and three refusals: asking again adds none,
        // and a refused request leaves nothing behind.
        QCOMPARE(list.devices.size(), 1);
        QVERIFY(list.devices[0].isCurrent);
        QCOMPARE(list.devices[0].name, u"pc-aaaa"_qs);

        // A second device fits, a third does not.
        auto b = client(u"bbbbbbbb-0000-4000-8000-000000000002"_qs);
        // Fetching a configuration is what registers a device, not signing in. This one makes two
        // of two; client c below can still sign in and is refused only when it asks for its
        // configuration.
        test::await(b->fetchVpnConfig(signIn(*b), std::nullopt));
        auto c = client(u"cccccccc-0000-4000-8000-000000000003"_qs);
        const auto full = errorOf<ApiException>(c->fetchVpnConfig(signIn(*c), std::nullopt));
        QVERIFY(full);
        QCOMPARE(full->statusCode(), 403);
        QCOMPARE(full->message(), u"Төхөөрөмжийн хязгаарт хүрсэн байна"_qs);
    }

    // Runs the client's real session monitor on the backend's event stream, with a scripted tunnel
    // in place of a real one. It needs devices a and b from the test before: b removes a, and a
    // must notice without asking.
    void removalReachesTheEventStreamAtOnce()
    {
        auto a = client(u"aaaaaaaa-0000-4000-8000-000000000001"_qs);
        auto b = client(u"bbbbbbbb-0000-4000-8000-000000000002"_qs);
        const QString tokenA = signIn(*a);
        const QString tokenB = signIn(*b);

        test::FakeClock clock;
        test::InMemorySecureStore store;
        test::ScriptedTunnelController controller;
        VpnService vpn(&store, &clock, [&] { return &controller; }, m_origin, u"mn.tirvo.vpn.tunnel"_qs);
        test::await(vpn.initialize());
        // The tunnel has to count as connected first, so that there is something for the
        // revocation to stop; controller.stops is checked for that below.
        controller.report(TunnelStage::Connected);
        QList<DeviceSessionEndReason> ended;
        DeviceSessionMonitor monitor(a.get(), &vpn, &clock, [&](DeviceSessionEndReason r) { ended.append(r); });
        monitor.start(tokenA);
        QTest::qWait(300); // the stream is open
        // Guards the check that follows: an end reported before the removal would otherwise be
        // taken for its result.
        QVERIFY(ended.isEmpty());

        // Client b removes the other device with its own token, which works because both are
        // signed in to the same account.
        test::await(b->deleteDevice(tokenB, u"aaaaaaaa-0000-4000-8000-000000000001"_qs));
        // Keeps the event loop running until the event arrives. Comparing the whole list also
        // shows that the callback ran once and for the right reason.
        QTRY_COMPARE(ended, QList<DeviceSessionEndReason>{DeviceSessionEndReason::Revoked});
        QCOMPARE(controller.stops, 1);

        // Removing the same device again is a 404, not a silent success.
        const auto gone = errorOf<ApiException>(b->deleteDevice(tokenB, u"aaaaaaaa-0000-4000-8000-000000000001"_qs));
        QVERIFY(gone);
        QCOMPARE(gone->statusCode(), 404);
        QCOMPARE(gone->message(), u"Төхөөрөмж олдсонгүй"_qs);
        QCOMPARE(test::await(b->fetchDevices(tokenB)).devices.size(), 1);
    }

    void subscriptionRequiredThenSwitchedOn()
    {
        auto n = client(u"dddddddd-0000-4000-8000-000000000004"_qs);
        const QString token = signIn(*n, u"nosub@tirvo.mn"_qs);
        const auto e = errorOf<ApiException>(n->fetchVpnConfig(token, std::nullopt));
        QVERIFY(e);
        QCOMPARE(e->statusCode(), 402);
        QCOMPARE(e->message(), u"Идэвхтэй захиалга шаардлагатай"_qs);
        // The link starts with the origin the client used, so it has to follow the port chosen for
        // this run.
        QCOMPARE(e->subscribeUrl(), std::optional(m_origin + u"/payment"_qs));

        // Switches the subscription on from outside while the client stays signed in. The same
        // token is then enough for a configuration, without a new sign-in. The account stays
        // switched on in the shared backend.
        QCOMPARE(QProcess::execute(QStringLiteral(TIRVO_DEVBACKEND),
                                   {"admin", "--admin-port", QString::number(m_adminPort), "subscription",
                                    "nosub@tirvo.mn", "on"}),
                 0);
        QVERIFY(!test::await(n->fetchVpnConfig(token, std::nullopt)).config.isEmpty());
    }

    // Each row gives the port to use, the complete request, the expected status and the exact
    // error text. Rows with admin false go over TLS to the client API, those with true over plain
    // HTTP to the admin port.
    void malformedRequestsGetJsonErrors_data()
    {
        QTest::addColumn<bool>("admin");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("error");
        // Content-Length is taken from the body's bytes, so these rows are sound as HTTP and wrong
        // in their content alone. An empty body gives length 0.
        const auto post = [](const QByteArray &path, const QByteArray &body) {
            return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
                    + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        };
        const auto login = [&](const QByteArray &body) { return post("/api/v1/auth/login", body); };
        const auto addDevice = [&](const QByteArray &body) {
            // %40 is the percent-encoded @ of the address, so these rows also need the backend to
            // decode the path before it looks up the account.
            return post("/admin/accounts/demo%40tirvo.mn/devices", body);
        };
        const QByteArray bad("400");
        QTest::newRow("bad JSON") << false << login("{\"email\":") << bad << QByteArray("invalid json");
        QTest::newRow("missing fields") << false << login("{\"email\":\"demo@tirvo.mn\"}") << bad
                                        << QByteArray("email required");
        QTest::newRow("email a number") << false << login("{\"email\":5,\"password\":\"x\"}") << bad
                                        << QByteArray("email must be a string, not number");
        QTest::newRow("email null") << false << login("{\"email\":null,\"password\":\"x\"}") << bad
                                    << QByteArray("email must be a string, not null");
        QTest::newRow("email an array") << false << login("{\"email\":[\"demo@tirvo.mn\"],\"password\":\"x\"}") << bad
                                        << QByteArray("email must be a string, not array");
        QTest::newRow("password an object")
                << false << login("{\"email\":\"demo@tirvo.mn\",\"password\":{\"p\":1}}") << bad
                << QByteArray("password must be a string, not object");
        QTest::newRow("password true") << false << login("{\"email\":\"demo@tirvo.mn\",\"password\":true}") << bad
                                       << QByteArray("password must be a string, not boolean");
        QTest::newRow("body an array") << false << login("[{\"email\":\"demo@tirvo.mn\"}]") << bad
                                       << QByteArray("invalid json");
        QTest::newRow("body null") << false << login("null") << bad << QByteArray("invalid json");
        QTest::newRow("body a string") << false << login("\"demo@tirvo.mn\"") << bad << QByteArray("invalid json");
        // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so the body is refused although
        // its JSON structure is complete.
        QTest::newRow("invalid UTF-8") << false << login("{\"email\":\"\xff\xfe\",\"password\":\"x\"}") << bad
                                       << QByteArray("invalid json");
        // A parser that recurses for each bracket could run out of stack here. The body is 200,000
        // bytes and must be refused as invalid JSON, so the size limit has to lie above that.
        QTest::newRow("deep nesting") << false << login(QByteArray(100000, '[') + QByteArray(100000, ']')) << bad
                                      << QByteArray("invalid json");
        // Announces 50,000,000 bytes but sends one. The refusal must come from the header alone; a
        // backend that waited for the body would not answer in time.
        QTest::newRow("huge body") << false
                                   << QByteArray("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n{")
                                   << QByteArray("413") << QByteArray("request too large");
        QTest::newRow("wrong method") << false
                                      << QByteArray("PUT /api/v1/servers HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
                                      << QByteArray("405") << QByteArray("method not allowed");
        QTest::newRow("no token") << false << QByteArray("GET /api/v1/devices HTTP/1.1\r\nHost: x\r\n\r\n")
                                  << QByteArray("401") << QByteArray("missing bearer token");
        QTest::newRow("unknown path") << false << QByteArray("GET /api/v2/x HTTP/1.1\r\nHost: x\r\n\r\n")
                                      << QByteArray("404") << QByteArray("not found");
        QTest::newRow("not HTTP") << false << QByteArray("HELLO\r\n\r\n") << bad << QByteArray("malformed request");
        // One header line with 65,536 characters of value, which must be refused with the status
        // for headers and not as a malformed request.
        QTest::newRow("huge headers") << false << "GET / HTTP/1.1\r\nX: " + QByteArray(64 * 1024, 'a') + "\r\n\r\n"
                                      << QByteArray("431") << QByteArray("request headers too large");

        QTest::newRow("admin: device name a number") << true << addDevice("{\"name\":5}") << bad
                                                     << QByteArray("name must be a string, not number");
        QTest::newRow("admin: device name null") << true << addDevice("{\"name\":null}") << bad
                                                 << QByteArray("name must be a string, not null");
        QTest::newRow("admin: device name an array") << true << addDevice("{\"name\":[\"PC\"]}") << bad
                                                     << QByteArray("name must be a string, not array");
        // Two spaces are not an empty string, so this row checks that a name is judged without its
        // surrounding blanks.
        QTest::newRow("admin: device name blank") << true << addDevice("{\"name\":\"  \"}") << bad
                                                  << QByteArray("name must not be empty");
        // 101 characters, one more than the limit.
        QTest::newRow("admin: device name too long") << true << addDevice("{\"name\":\"" + QByteArray(101, 'x') + "\"}")
                                                     << bad << QByteArray("name must be at most 100 characters");
        QTest::newRow("admin: no device name") << true << addDevice("{}") << bad << QByteArray("name is required");
        QTest::newRow("admin: body an array") << true << addDevice("[]") << bad
                                              << QByteArray("the body must be an object, not array");
        QTest::newRow("admin: body no JSON") << true << addDevice("name=PC") << bad
                                             << QByteArray("the body is no valid JSON");
        // The value travels in the query string, so the body is empty and the error is about the
        // parameter.
        QTest::newRow("admin: subscription maybe")
                << true << post("/admin/accounts/demo%40tirvo.mn/subscription?active=maybe", {}) << bad
                << QByteArray("active must be true or false");
    }

    // Sends the row's request, checks the status and the JSON error, then checks that the shared
    // backend still runs and its devices are unchanged.
    void malformedRequestsGetJsonErrors()
    {
        QFETCH(bool, admin);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, error);
        static const QByteArray kAllDevices = "GET /admin/devices HTTP/1.1\r\nHost: x\r\n\r\n";
        const QByteArray devicesBefore = rawAdmin(kAllDevices);
        // Makes sure the snapshot is a real list. Two identical error answers would compare equal
        // below and prove nothing.
        QVERIFY(devicesBefore.startsWith("HTTP/1.1 200"));
        const QByteArray answer = admin ? rawAdmin(request) : raw(request);
        QVERIFY2(answer.startsWith("HTTP/1.1 " + status), answer.left(80).constData());
        QVERIFY(answer.contains("Content-Type: application/json"));
        // The error object must be the very end of the answer, with nothing after it.
        QVERIFY2(answer.endsWith("{\"error\":\"" + error + "\"}"), answer.constData());
        // and the server keeps serving, with nothing added
        QCOMPARE(m_backend.state(), QProcess::Running);
        // Complete answers are compared, headers included. A header that changes with time, such
        // as Date, would make this fail even though the devices are the same.
        QCOMPARE(rawAdmin(kAllDevices), devicesBefore);
        auto api = client({});
        // A real sign-in shows that the client API still works, not just the admin port.
        QVERIFY(!signIn(*api).isEmpty());
    }

    void badAccountsFileIsAClearStartError_data()
    {
        QTest::addColumn<QByteArray>("accounts");
        QTest::addColumn<QByteArray>("error");
        // Rows with an account object carry this field, so that the fault the row is named after
        // is the one reported.
        const QByteArray hash = "\"password_hash\":\"00$00\"";
        QTest::newRow("no JSON") << QByteArray("{\"accounts\": [") << QByteArray("the accounts file is no valid JSON");
        QTest::newRow("no accounts") << QByteArray("{\"servers\": []}")
                                     << QByteArray("the accounts file needs an \"accounts\" array");
        QTest::newRow("accounts an object") << QByteArray("{\"accounts\": {}}")
                                            << QByteArray("the accounts file: accounts must be an array, not object");
        QTest::newRow("account a string") << QByteArray("{\"accounts\": [\"demo@tirvo.mn\"]}")
                                          << QByteArray("the accounts file: accounts[0] must be an object, not string");
        QTest::newRow("no email") << "{\"accounts\": [{" + hash + "}]}"
                                  << QByteArray("the accounts file: accounts[0].email is required");
        QTest::newRow("max_devices a string")
                << "{\"accounts\": [{\"email\":\"a@b.mn\"," + hash + ",\"max_devices\":\"2\"}]}"
                << QByteArray("the accounts file: accounts[0].max_devices must be an integer, not string");
        // -1 lies just below the allowed range of 0 to 253.
        QTest::newRow("max_devices negative")
                << "{\"accounts\": [{\"email\":\"a@b.mn\"," + hash + ",\"max_devices\":-1}]}"
                << QByteArray("the accounts file: accounts[0].max_devices must be between 0 and 253");
        // The two addresses differ only in the case of one letter, and they count as the same
        // account. The error points at index 1, the second entry.
        QTest::newRow("same e-mail twice")
                << "{\"accounts\": [{\"email\":\"a@b.mn\"," + hash + "},{\"email\":\"A@b.mn\"," + hash + "}]}"
                << QByteArray("the accounts file: accounts[1].email names an account listed before");
        QTest::newRow("server online a string")
                << QByteArray("{\"accounts\": [], \"servers\": [{\"id\":1,\"online\":\"yes\"}]}")
                << QByteArray("the accounts file: servers[0].online must be true or false, not string");
        QTest::newRow("server load null") << QByteArray("{\"accounts\": [], \"servers\": [{\"id\":1,\"load1\":null}]}")
                                          << QByteArray("the accounts file: servers[0].load1 must be a number, not null");
        // 1.5 is a number but no integer, so the message has to name both kinds.
        QTest::newRow("server id a fraction") << QByteArray("{\"accounts\": [], \"servers\": [{\"id\":1.5}]}")
                                              << QByteArray("the accounts file: servers[0].id must be an integer, not number");
    }

    void badAccountsFileIsAClearStartError()
    {
        QFETCH(QByteArray, accounts);
        QFETCH(QByteArray, error);
        QTemporaryDir dir;
        QFile file(dir.filePath(u"accounts.json"_qs));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(accounts) == accounts.size());
        // Closing writes out what QFile still buffers; the backend could otherwise read an
        // incomplete file.
        file.close();
        OwnBackend backend(certDir(), {}, file.fileName());
        // start() gives up after a single attempt here, since the error is not about a taken port.
        QVERIFY(!backend.start());
        QCOMPARE(backend.process().state(), QProcess::NotRunning);
        QCOMPARE(backend.process().exitStatus(), QProcess::NormalExit); // an error, not a crash
        QCOMPARE(backend.process().exitCode(), 1);
        // The prefix before and the line end after make this a check of the whole line, so extra
        // text after the message would fail it.
        QVERIFY2(backend.errors().contains("tirvo-devbackend: " + error + "\n"), backend.errors().constData());
    }

    // What a tester does to reach the device-limit prompt, and the client's view of it.
    void devicesFromTheCommandLineFillTheAccount()
    {
        // Needs a demo account without devices, and the shared backend's account has been used by
        // earlier tests.
        OwnBackend backend(certDir(), {});
        QVERIFY2(backend.start(), backend.errors().constData());
        // Lists an account's devices through the admin command, as pairs in the order given. A
        // failed command or an unexpected reply yields an empty list, so the comparisons with
        // expected entries fail instead of the test throwing.
        const auto devicesOf = [&](const QString &email) {
            const Run listed = backend.admin({"devices", email});
            // With exceptions switched off, bad JSON gives a discarded value, which is_object()
            // below rejects.
            const auto reply = nlohmann::json::parse(listed.out.toStdString(), nullptr, false);
            QList<std::pair<QString, QString>> found; // key, name
            if (listed.exitCode == 0 && reply.is_object() && reply.contains("devices") && reply["devices"].is_array()) {
                const auto text = [](const nlohmann::json &d, const char *key) {
                    return d.is_object() && d.contains(key) && d[key].is_string()
                            ? QString::fromStdString(d[key].get<std::string>())
                            : QString();
                };
                for (const auto &d : reply["devices"])
                    found.append({text(d, "device_key"), text(d, "name")});
            }
            return found;
        };
        QVERIFY(devicesOf(u"demo@tirvo.mn"_qs).isEmpty());

        const Run first = backend.admin({"add-device", "demo@tirvo.mn", "Other PC"});
        QCOMPARE(first.exitCode, 0);
        // The command prints the new device's key and nothing else, and that key must be a random
        // UUID. Later steps pass it back as it was printed.
        QVERIFY2(QUuid::fromString(QString::fromLatin1(first.out)).version() == QUuid::Random, first.out.constData());
        // Another letter case for the same account and a name outside ASCII: the device has to
        // land on the demo account, and its name must survive the command line, the HTTP request
        // and the listing.
        const Run second = backend.admin({"add-device", "Demo@Tirvo.mn", "Ажлын компьютер"});
        QCOMPARE(second.exitCode, 0);
        const QList<std::pair<QString, QString>> expected{{QString::fromLatin1(first.out), u"Other PC"_qs},
                                                          {QString::fromLatin1(second.out), u"Ажлын компьютер"_qs}};
        QCOMPARE(devicesOf(u"demo@tirvo.mn"_qs), expected);

        const Run third = backend.admin({"add-device", "demo@tirvo.mn", "Third"});
        QCOMPARE(third.exitCode, 1);
        QCOMPARE(third.err, "tirvo-devbackend: device limit reached: demo@tirvo.mn has 2 of 2 devices\n");

        // The client's next connect is refused for the limit; its devices list shows the others.
        auto c = client(u"cccccccc-0000-4000-8000-000000000003"_qs, backend.origin());
        // A full account does not prevent signing in or listing devices, which is what lets a user
        // remove one; only the configuration is refused.
        const QString token = signIn(*c);
        const auto full = errorOf<ApiException>(c->fetchVpnConfig(token, std::nullopt));
        QVERIFY(full);
        QCOMPARE(full->statusCode(), 403);
        const DevicesListResponse list = test::await(c->fetchDevices(token));
        QCOMPARE(list.devices.size(), 2);
        QCOMPARE(list.devices[1].name, u"Ажлын компьютер"_qs);

        // Each error is the start of the expected message, so for wrong usage the text after
        // "usage: admin" is left open. In the fourth case the key exists but belongs to another
        // account, and it must not be removed through this one.
        const struct
        {
            QStringList words;
            QByteArray error;
        } refusals[] = {
                {{"add-device", "nobody@tirvo.mn", "PC"}, "no account nobody@tirvo.mn"},
                {{"devices", "nobody@tirvo.mn"}, "no account nobody@tirvo.mn"},
                {{"remove-device", "demo@tirvo.mn", "no-such-key"}, "demo@tirvo.mn has no device no-such-key"},
                {{"remove-device", "nosub@tirvo.mn", QString::fromLatin1(first.out)},
                 "nosub@tirvo.mn has no device " + first.out},
                {{"add-device", "demo@tirvo.mn"}, "usage: admin"},
                {{"reset", "now"}, "usage: admin"},
        };
        for (const auto &refusal : refusals) {
            const Run run = backend.admin(refusal.words);
            QVERIFY2(run.exitCode == 1 && run.err.startsWith("tirvo-devbackend: " + refusal.error),
                     qPrintable(refusal.words.join(u' ') + u" → "_qs + QString::fromUtf8(run.err)));
        }
        // A port just found free has no backend behind it, so the command has to report that
        // itself.
        const Run unreachable = backend.admin({"devices"}, QString::number(freePort()));
        QCOMPARE(unreachable.exitCode, 1);
        QVERIFY2(unreachable.err.contains("cannot reach the backend's admin API"), unreachable.err.constData());

        QCOMPARE(backend.admin({"remove-device", "demo@tirvo.mn", QString::fromLatin1(first.out)}).exitCode, 0);
        // Same client and same token as in the refusal above: removing one device is enough to
        // make room, and the account is at two of two again.
        QVERIFY(!test::await(c->fetchVpnConfig(token, std::nullopt)).config.isEmpty());
        // The older command by key alone still works.
        QCOMPARE(backend.admin({"revoke", QString::fromLatin1(second.out)}).exitCode, 0);
        // Of the three devices that were on the account, only client c's is left.
        QCOMPARE(devicesOf(u"demo@tirvo.mn"_qs).size(), 1);
        QCOMPARE(backend.process().state(), QProcess::Running);
    }

    void stateSurvivesARestartUntilReset()
    {
        QTemporaryDir parent;
        // This folder does not exist yet, so the backend has to create it, and the mode 0700
        // checked below is its own doing.
        const QString data = parent.filePath(u"devbackend"_qs);
        const QString stateFile = data + u"/state.json"_qs;
        OwnBackend backend(certDir(), {"--data-dir", data});
        QVERIFY2(backend.start(), backend.errors().constData());

        auto a = client(u"aaaaaaaa-0000-4000-8000-000000000001"_qs, backend.origin());
        const QString token = signIn(*a);
        const ServerVpnConfig issued = test::await(a->fetchVpnConfig(token, std::nullopt));
        const Run other = backend.admin({"add-device", "demo@tirvo.mn", "Other PC"});
        QCOMPARE(other.exitCode, 0);
        QCOMPARE(backend.admin({"subscription", "nosub@tirvo.mn", "on"}).exitCode, 0);
        auto n = client(u"dddddddd-0000-4000-8000-000000000004"_qs, backend.origin());
        const QString nosubToken = signIn(*n, u"nosub@tirvo.mn"_qs);
        const QString nosubIp = test::await(n->fetchVpnConfig(nosubToken, std::nullopt)).clientIp;

        // Private keys and tokens: the owner's alone, and no temporary file left behind.
        QCOMPARE(modeOf(data), 0700);
        QCOMPARE(modeOf(stateFile), 0600);
        // Hidden files are listed as well, because a temporary file may have a name that starts
        // with a dot.
        QCOMPARE(QDir(data).entryList(QDir::Files | QDir::Hidden), QStringList{u"state.json"_qs});

        backend.stop();
        QVERIFY2(backend.start(), backend.errors().constData());
        // Two sessions are those of demo and nosub. The three devices are a, "Other PC" and the
        // nosub one.
        QVERIFY2(backend.errors().contains("state restored from " + stateFile.toUtf8() + " (2 sessions, 3 devices)"),
                 backend.errors().constData());

        // The client's stored session works as it is, and the device keeps its identity.
        QCOMPARE(test::await(a->fetchServers(token)).size(), 4);
        const DevicesListResponse list = test::await(a->fetchDevices(token));
        QCOMPARE(list.devices.size(), 2);
        QVERIFY(list.devices[0].isCurrent);
        QCOMPARE(list.devices[1].name, u"Other PC"_qs);
        const ServerVpnConfig again = test::await(a->fetchVpnConfig(token, std::nullopt));
        QCOMPARE(again.clientIp, issued.clientIp);
        QCOMPARE(privateKeyLine(again.config), privateKeyLine(issued.config));
        // The comparison above would also hold if neither configuration had a key line, so this
        // one is needed with it.
        QVERIFY(!privateKeyLine(again.config).isEmpty());
        // The switched subscription, the limit and the next address are kept as well.
        QCOMPARE(test::await(n->fetchVpnConfig(nosubToken, std::nullopt)).clientIp, nosubIp);
        auto c = client(u"cccccccc-0000-4000-8000-000000000003"_qs, backend.origin());
        // Client c borrows the demo token. The limit goes by account, and with two restored
        // devices this would be the third.
        QCOMPARE(refusal(c->fetchVpnConfig(token, std::nullopt)), 403);
        const QString otherKey = QString::fromLatin1(other.out);
        QCOMPARE(backend.admin({"remove-device", "demo@tirvo.mn", otherKey}).exitCode, 0);
        // The next address is remembered and not worked out from the devices present. Taking the
        // lowest free one would give .3 here.
        const QString newIp = test::await(c->fetchVpnConfig(token, std::nullopt)).clientIp;
        QCOMPARE(issued.clientIp, u"10.8.0.2"_qs);
        QCOMPARE(nosubIp, u"10.8.0.4"_qs);
        QCOMPARE(newIp, u"10.8.0.5"_qs); // not .3 of the device just removed
        QCOMPARE(modeOf(stateFile), 0600);

        QCOMPARE(backend.admin({"reset"}).exitCode, 0);
        // A reset also ends the sessions, so a token that worked a moment ago is refused.
        const auto forgotten = errorOf<ApiException>(a->fetchServers(token));
        QVERIFY(forgotten);
        QCOMPARE(forgotten->message(), u"Нэвтрэх эрх хүчинтэй биш байна"_qs);
        // ... and stays forgotten after the next restart: back to the accounts file's state.
        backend.stop();
        QVERIFY2(backend.start(), backend.errors().constData());
        QCOMPARE(refusal(a->fetchServers(token)), 401);
        QCOMPARE(test::await(a->fetchDevices(signIn(*a))).devices.size(), 0);
        // The subscription is off again, as in the accounts file, so a fresh sign-in is back at
        // 402.
        QCOMPARE(refusal(n->fetchVpnConfig(signIn(*n, u"nosub@tirvo.mn"_qs), std::nullopt)), 402);
        // The address counter starts over as well, and the first device gets .2 again.
        QCOMPARE(test::await(a->fetchVpnConfig(signIn(*a), std::nullopt)).clientIp, u"10.8.0.2"_qs);
    }

    // Each row is the content of a state file and a part of the reason the backend must print when
    // it sets the file aside.
    void damagedStateFileDoesNotStopTheStart_data()
    {
        QTest::addColumn<QByteArray>("content"); // "<dir>": a folder in the file's place
        QTest::addColumn<QByteArray>("reason");
        const QByteArray key = "\"0000000000000000000000000000000000000000000=\"";
        // Completes a state with one device on the demo account. The rows add the public_key and
        // address fields, and the rest is the same for them.
        const auto device = [&](const QByteArray &fields) {
            return "{\"format\":1,\"accounts\":[{\"email\":\"demo@tirvo.mn\",\"devices\":[{\"id\":1,\"key\":\"k\","
                   "\"created_at\":\"2026-01-01T00:00:00Z\",\"last_seen_at\":\"2026-01-01T00:00:00Z\",\"private_key\":"
                    + key + "," + fields + "}]}],\"sessions\":[]}";
        };
        QTest::newRow("empty") << QByteArray() << QByteArray("is no JSON object");
        QTest::newRow("cut short") << QByteArray("{\"format\":1,\"accounts\":[") << QByteArray("is no JSON object");
        QTest::newRow("an array") << QByteArray("[]") << QByteArray("is no JSON object");
        QTest::newRow("other format") << QByteArray("{\"format\":2}") << QByteArray("has a bad value: format must be 1");
        QTest::newRow("counter a string")
                << QByteArray("{\"format\":1,\"next_device_id\":\"7\"}")
                << QByteArray("has a bad value: next_device_id must be an integer, not string");
        QTest::newRow("device null") << QByteArray("{\"format\":1,\"accounts\":[{\"email\":\"demo@tirvo.mn\",\"devices\":[null]}]}")
                                     << QByteArray("has a bad value: accounts[0].devices[0] must be an object, not null");
        // The value looks like an option followed by shell commands. It has to be refused while
        // the state is read, because restored devices are later put on the command line of wg.
        QTest::newRow("public key no key") << device("\"public_key\":\"-h; rm -rf /\",\"address\":\"10.8.0.2\"")
                                           << QByteArray("accounts[0].devices[0].public_key is no WireGuard key");
        // Well-formed as an address, but the addresses handed out start with 10.8.0.
        QTest::newRow("address outside") << device("\"public_key\":" + key + ",\"address\":\"10.9.0.2\"")
                                         << QByteArray("accounts[0].devices[0].address is no address");
        QTest::newRow("session expiry no time")
                << QByteArray("{\"format\":1,\"sessions\":[{\"token\":\"t\",\"email\":\"demo@tirvo.mn\",\"expires_at\":\"soon\"}]}")
                << QByteArray("has a bad value: sessions[0].expires_at is no ISO 8601 time");
        QTest::newRow("a folder") << QByteArray("<dir>") << QByteArray("cannot be read");
    }

    void damagedStateFileDoesNotStopTheStart()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, reason);
        QTemporaryDir data;
        const QString stateFile = data.filePath(u"state.json"_qs);
        // A folder exists under the right name but cannot be read as a file, whichever user runs
        // the test.
        if (content == "<dir>") {
            QVERIFY(QDir().mkdir(stateFile));
        } else {
            QFile file(stateFile);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        }
        OwnBackend backend(certDir(), {"--data-dir", data.path()});
        QVERIFY2(backend.start(), backend.errors().constData());
        // The space after the path makes sure that the file itself is named, and not the copy with
        // ".damaged" behind the name.
        QVERIFY2(backend.errors().contains("the state file " + stateFile.toUtf8() + ' '), backend.errors().constData());
        QVERIFY2(backend.errors().contains(reason), backend.errors().constData());
        QVERIFY2(backend.errors().contains("it is kept as " + stateFile.toUtf8() + ".damaged"), backend.errors().constData());

        // The damaged copy stays for a look; the backend runs from the accounts file and keeps
        // writing a good state file.
        if (content != "<dir>") {
            QFile aside(stateFile + u".damaged"_qs);
            QVERIFY(aside.open(QIODevice::ReadOnly));
            QCOMPARE(aside.readAll(), content);
        }
        auto a = client(u"aaaaaaaa-0000-4000-8000-000000000001"_qs, backend.origin());
        const QString token = signIn(*a);
        // The damaged state contributes nothing, not even the parts that could be read: the
        // account starts without devices.
        QCOMPARE(test::await(a->fetchDevices(token)).devices.size(), 0);
        backend.stop();
        QVERIFY2(backend.start(), backend.errors().constData());
        // The second start shows that a good file has taken the damaged one's place, including the
        // session made in between, which the next line uses.
        QVERIFY2(backend.errors().contains("state restored"), backend.errors().constData());
        QCOMPARE(test::await(a->fetchServers(token)).size(), 4);
        // The test wrote its file with default permissions, so 0600 shows that the backend set the
        // mode of its own file.
        QCOMPARE(modeOf(stateFile), 0600);
    }

    // With a WireGuard interface, the restored devices' peers go onto it again at start, and
    // a connect after the restart carries the interface's new key. A stand-in for wg records
    // what the backend asks of the interface.
    void restoredDevicesGetTheirPeersBack()
    {
        QTemporaryDir dir;
        const QString bin = dir.filePath(u"bin"_qs);
        QVERIFY(QDir().mkdir(bin));
        QFile wg(bin + u"/wg"_qs);
        QVERIFY(wg.open(QIODevice::WriteOnly));
        // "show" prints the key the test put into server.pub and "set" appends its arguments to
        // wg.log. The two key commands give random bytes, so a public key here does not match its
        // private key; that is enough, as no tunnel is opened. Any other command fails.
        wg.write("#!/bin/sh\n"
                 "case \"$1\" in\n"
                 "  show) cat \"$WG_FAKE/server.pub\" ;;\n"
                 "  set) echo \"$*\" >> \"$WG_FAKE/wg.log\" ;;\n"
                 "  pubkey) cat >/dev/null; head -c 32 /dev/urandom | base64 ;;\n"
                 "  genkey) head -c 32 /dev/urandom | base64 ;;\n"
                 "  *) exit 1 ;;\n"
                 "esac\n");
        wg.close();
        QVERIFY(wg.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Opening with WriteOnly empties an existing file first, so writing empty text clears it;
        // that is how the log is reset before the restart.
        const auto write = [&](const QString &name, const QByteArray &text) {
            QFile f(dir.filePath(name));
            return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
        };
        // A log that was never written reads as empty.
        const auto log = [&] {
            QFile f(dir.filePath(u"wg.log"_qs));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        // Two different interface keys, one for each run, so a configuration shows which of them
        // the backend read.
        const QByteArray firstKey = "c2VydmVyLWtleS1vZi10aGUtZmlyc3QtcnVuLi4uLi4=";
        const QByteArray secondKey = "c2VydmVyLWtleS1vZi10aGUtc2Vjb25kLXJ1bi4uLi4=";
        QVERIFY(write(u"server.pub"_qs, firstKey + '\n'));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The script's folder comes first, so its wg is found before an installed one. The old
        // path stays behind it, because the script needs cat, head and base64.
        env.insert(u"PATH"_qs, bin + u':' + env.value(u"PATH"_qs));
        env.insert(u"WG_FAKE"_qs, dir.path());
        OwnBackend backend(certDir(), {"--data-dir", dir.filePath(u"data"_qs), "--wg-interface", "wg-test"});
        backend.setEnvironment(env);
        QVERIFY2(backend.start(), backend.errors().constData());

        auto a = client(u"aaaaaaaa-0000-4000-8000-000000000001"_qs, backend.origin());
        const QString token = signIn(*a);
        const ServerVpnConfig issued = test::await(a->fetchVpnConfig(token, std::nullopt));
        QVERIFY(issued.config.contains(u"PublicKey = "_qs + QString::fromLatin1(firstKey)));
        QCOMPARE(backend.admin({"add-device", "demo@tirvo.mn", "Other PC"}).exitCode, 0);
        const QList<QByteArray> added = log().trimmed().split('\n');
        // While the backend runs, each new device is put onto the interface by a command of its
        // own.
        QCOMPARE(added.size(), 2);
        // Captures what follows the interface name, so that the two parts can be joined below into
        // the one command expected after the restart.
        const QRegularExpression peer(u"^set wg-test (peer \\S+ allowed-ips 10\\.8\\.0\\.\\d+/32)$"_qs);
        const QString peerA = peer.match(QString::fromLatin1(added[0])).captured(1);
        const QString peerB = peer.match(QString::fromLatin1(added[1])).captured(1);
        QVERIFY2(!peerA.isEmpty() && !peerB.isEmpty(), log().constData());

        backend.stop();
        // The log is cleared after the stop and before the start, so it then holds just what the
        // new run asks for.
        QVERIFY(write(u"wg.log"_qs, {}));
        QVERIFY(write(u"server.pub"_qs, secondKey + '\n')); // the interface was made afresh
        QVERIFY2(backend.start(), backend.errors().constData());
        QCOMPARE(log(), "set wg-test " + peerA.toLatin1() + ' ' + peerB.toLatin1() + '\n');

        const ServerVpnConfig again = test::await(a->fetchVpnConfig(token, std::nullopt));
        // Only the interface's side has changed. The device keeps its private key and address, so
        // its peer entry still fits.
        QVERIFY(again.config.contains(u"PublicKey = "_qs + QString::fromLatin1(secondKey)));
        QCOMPARE(privateKeyLine(again.config), privateKeyLine(issued.config));
        QCOMPARE(again.clientIp, issued.clientIp);
    }
};

// Supplies main(). The moc file has to be included after it because the Q_OBJECT class is defined
// in this source file and not in a header; without it the class's meta-object code would be
// missing at link time.
TIRVO_GUARDED_TEST_MAIN(TestDevBackend)
#include "tst_devbackend.moc"
