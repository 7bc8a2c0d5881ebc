// The client's backend code against the running development backend.
#include "core/services/api_client.h"
#include "core/services/config_parser.h"
#include "core/services/device_session_monitor.h"
#include "core/services/vpn_service.h"
#include "fixtures/fake_clock.h"
#include "fixtures/in_memory_secure_store.h"
#include "fixtures/scripted_tunnel_controller.h"
#include "fixtures/task_helpers.h"

#include <QFile>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace tirvo;
using test::errorOf;

namespace {

const QString kPassword = QStringLiteral("tirvo-demo-2026");

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

class TestDevBackend : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QProcess m_backend;
    QString m_origin;
    quint16 m_adminPort = 0;
    QList<QSslCertificate> m_ca;

    std::unique_ptr<ApiClient> client(const QString &deviceId)
    {
        auto api = std::make_unique<ApiClient>(m_origin, m_ca);
        if (!deviceId.isEmpty()) {
            api->setDeviceId(deviceId);
            api->setDeviceName(u"pc-"_qs + deviceId.left(4));
        }
        return api;
    }

    QString signIn(ApiClient &api, const QString &email = u"demo@tirvo.mn"_qs)
    {
        return test::await(api.login(email, kPassword)).token;
    }

    // One raw request over TLS; the whole answer as sent.
    QByteArray raw(const QByteArray &request)
    {
        QSslSocket socket;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(m_ca);
        socket.setSslConfiguration(tls);
        socket.connectToHostEncrypted(u"127.0.0.1"_qs, QUrl(m_origin).port());
        if (!socket.waitForEncrypted(5000))
            return "no TLS: " + socket.errorString().toUtf8();
        socket.write(request);
        QByteArray answer;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
            answer += socket.readAll();
        return answer + socket.readAll();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QCOMPARE(QProcess::execute(QStringLiteral(TIRVO_SOURCE_DIR "/scripts/dev-cert"), {m_dir.path()}), 0);
        QFile ca(m_dir.filePath(u"ca.pem"_qs));
        QVERIFY(ca.open(QIODevice::ReadOnly));
        m_ca = QSslCertificate::fromData(ca.readAll(), QSsl::Pem);
        const quint16 port = freePort();
        m_adminPort = freePort();
        m_origin = QStringLiteral("https://127.0.0.1:%1").arg(port);
        m_backend.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_backend.start(QStringLiteral(TIRVO_DEVBACKEND),
                        {"serve", "--accounts", QStringLiteral(TIRVO_SOURCE_DIR "/tools/devbackend/sample-accounts.json"),
                         "--cert", m_dir.filePath(u"server.pem"_qs), "--key", m_dir.filePath(u"server.key"_qs),
                         "--port", QString::number(port), "--admin-port", QString::number(m_adminPort)});
        QVERIFY(m_backend.waitForStarted());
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

    void serversConfigurationsAndDevices()
    {
        auto a = client(u"aaaaaaaa-0000-4000-8000-000000000001"_qs);
        const QString token = signIn(*a);

        const auto servers = test::await(a->fetchServers(token));
        QCOMPARE(servers.size(), 4);
        QCOMPARE(servers[0].displayName(), u"mongolia 1"_qs);
        QVERIFY(!servers[3].online);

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
        const auto offline = errorOf<ApiException>(a->fetchVpnConfig(token, 4));
        QVERIFY(offline);
        QCOMPARE(offline->message(), u"Сервер түр унтарсан байна"_qs);

        auto nameless = client({});
        const auto noDevice = errorOf<ApiException>(nameless->fetchVpnConfig(token, std::nullopt));
        QVERIFY(noDevice);
        QCOMPARE(noDevice->message(), u"Төхөөрөмжийн мэдээлэл дутуу байна"_qs);

        const auto list = test::await(a->fetchDevices(token));
        QCOMPARE(list.maxDevices, 2);
        QCOMPARE(list.devices.size(), 1);
        QVERIFY(list.devices[0].isCurrent);
        QCOMPARE(list.devices[0].name, u"pc-aaaa"_qs);

        // A second device fits, a third does not.
        auto b = client(u"bbbbbbbb-0000-4000-8000-000000000002"_qs);
        test::await(b->fetchVpnConfig(signIn(*b), std::nullopt));
        auto c = client(u"cccccccc-0000-4000-8000-000000000003"_qs);
        const auto full = errorOf<ApiException>(c->fetchVpnConfig(signIn(*c), std::nullopt));
        QVERIFY(full);
        QCOMPARE(full->statusCode(), 403);
        QCOMPARE(full->message(), u"Төхөөрөмжийн хязгаарт хүрсэн байна"_qs);
    }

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
        controller.report(TunnelStage::Connected);
        QList<DeviceSessionEndReason> ended;
        DeviceSessionMonitor monitor(a.get(), &vpn, &clock, [&](DeviceSessionEndReason r) { ended.append(r); });
        monitor.start(tokenA);
        QTest::qWait(300); // the stream is open
        QVERIFY(ended.isEmpty());

        test::await(b->deleteDevice(tokenB, u"aaaaaaaa-0000-4000-8000-000000000001"_qs));
        QTRY_COMPARE(ended, QList<DeviceSessionEndReason>{DeviceSessionEndReason::Revoked});
        QCOMPARE(controller.stops, 1);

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
        QCOMPARE(e->subscribeUrl(), std::optional(m_origin + u"/payment"_qs));

        QCOMPARE(QProcess::execute(QStringLiteral(TIRVO_DEVBACKEND),
                                   {"admin", "--admin-port", QString::number(m_adminPort), "subscription",
                                    "nosub@tirvo.mn", "on"}),
                 0);
        QVERIFY(!test::await(n->fetchVpnConfig(token, std::nullopt)).config.isEmpty());
    }

    void malformedRequestsGetJsonErrors_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("error");
        const auto post = [](const QByteArray &body) {
            return "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
                    + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        };
        QTest::newRow("bad JSON") << post("{\"email\":") << QByteArray("400") << QByteArray("invalid json");
        QTest::newRow("missing fields") << post("{\"email\":\"demo@tirvo.mn\"}") << QByteArray("400")
                                        << QByteArray("email required");
        QTest::newRow("huge body") << QByteArray("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n{")
                                   << QByteArray("413") << QByteArray("request too large");
        QTest::newRow("wrong method") << QByteArray("PUT /api/v1/servers HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
                                      << QByteArray("405") << QByteArray("method not allowed");
        QTest::newRow("no token") << QByteArray("GET /api/v1/devices HTTP/1.1\r\nHost: x\r\n\r\n") << QByteArray("401")
                                  << QByteArray("missing bearer token");
        QTest::newRow("unknown path") << QByteArray("GET /api/v2/x HTTP/1.1\r\nHost: x\r\n\r\n") << QByteArray("404")
                                      << QByteArray("not found");
        QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n") << QByteArray("400") << QByteArray("malformed request");
        QTest::newRow("huge headers") << "GET / HTTP/1.1\r\nX: " + QByteArray(64 * 1024, 'a') + "\r\n\r\n"
                                      << QByteArray("431") << QByteArray("request headers too large");
    }

    void malformedRequestsGetJsonErrors()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, error);
        const QByteArray answer = raw(request);
        QVERIFY2(answer.startsWith("HTTP/1.1 " + status), answer.left(80).constData());
        QVERIFY(answer.contains("Content-Type: application/json"));
        QVERIFY2(answer.endsWith("{\"error\":\"" + error + "\"}"), answer.constData());
        // and the server keeps serving
        auto api = client({});
        QVERIFY(!signIn(*api).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDevBackend)
#include "tst_devbackend.moc"
