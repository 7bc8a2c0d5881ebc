// The session's connection, with the main screen's view of it, without a window: the TLS
// test server as backend, the scripted tunnel controller, a scripted window host and
// virtual time.
#include "app/controllers/vpn_screen_controller.h"
#include "app/device_flows.h"
#include "app/session/connection_controller.h"
#include "app/session/latency_meter.h"
#include "app/session/server_list_model.h"
#include "app/session/server_sort_model.h"
#include "app/session/session_clock.h"
#include "core/services/api_client.h"
#include "core/services/auth_service.h"
#include "core/services/vpn_service.h"
#include "fixtures/fake_clock.h"
#include "fixtures/in_memory_secure_store.h"
#include "fixtures/scripted_latency_probe.h"
#include "fixtures/scripted_tunnel_controller.h"
#include "fixtures/scripted_ui_host.h"
#include "fixtures/task_helpers.h"
#include "fixtures/test_printers.h"
#include "fixtures/tls_test_server.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <set>

using namespace tirvo;
using namespace std::chrono_literals;
using test::TlsTestServer;
using Response = TlsTestServer::Response;
using State = VpnScreenController::ScreenState;

namespace {

const QString kKey = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
const QString kDeviceRemoved = QStringLiteral("Энэ төхөөрөмж бүртгэлээс хасагдсан тул VPN салгагдлаа.");
const QString kBlocked = QStringLiteral(
        "Интернэт хаалттай: VPN тасарсан. Дахин холбогдоно уу эсвэл салгана уу.");

QByteArray serversJson(int count)
{
    QByteArray servers;
    const char *names[] = {"mongolia-1", "japan-2", "germany-1", "us-east-1", "singapore-3"};
    for (int i = 0; i < count; ++i) {
        servers += (i ? "," : "") + QByteArray(R"({"id":)") + QByteArray::number(i + 1) + R"(,"name":")"
                + names[i % 5] + R"(","online":true,"active_peers":)" + QByteArray::number(i * 40)
                + R"(,"endpoint":"198.51.100.)" + QByteArray::number(i + 1) + R"(:51820"})";
    }
    return "{\"servers\":[" + servers + "]}";
}

Response configReply(const QString &clientIp)
{
    const QString config = u"[Interface]\nPrivateKey = "_qs + kKey
            + u"\nAddress = 10.8.0.2/32\n[Peer]\nPublicKey = abc=\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0\n"_qs;
    QJsonObject reply{{u"config"_qs, config}, {u"endpoint"_qs, u"192.0.2.1:51820"_qs}, {u"client_ip"_qs, clientIp}};
    return Response::json(200, QJsonDocument(reply).toJson(QJsonDocument::Compact));
}

// Used both to script replies and to check requests, so the two cannot drift apart. Without a
// server the query is left out altogether, which is how the backend is asked to choose.
QByteArray configTarget(std::optional<qint64> server)
{
    return server ? "/api/v1/vpn/config?server_id=" + QByteArray::number(*server) : QByteArray("/api/v1/vpn/config");
}

// The devices sheet and the limit flow, recorded.
class RecordingDeviceFlows final : public DeviceFlows
{
public:
    // Notes whether the connection was busy at the moment the flow began, before anything else can
    // change it. With retryOnRecovery set it behaves like a user who freed a device slot: it runs
    // the refresh it was handed, waits for it and answers true. Otherwise it answers false and
    // fetches nothing.
    QCoro::Task<bool> runDeviceLimitRecovery(Refresh retry, QPointer<QObject>) override
    {
        ++recoveries;
        busyAtRecovery = controller ? controller->busy() : false;
        if (retryOnRecovery)
            co_await retry();
        co_return retryOnRecovery;
    }
    QCoro::Task<> showDevicesSheet(Refresh, QPointer<QObject>) override
    {
        ++sheets;
        co_return;
    }
    ConnectionController *controller = nullptr;
    bool retryOnRecovery = false;
    // Starts as true so that a test expecting a free button cannot pass unless the flow really ran
    // and overwrote it.
    bool busyAtRecovery = true;
    int recoveries = 0;
    int sheets = 0;
};

} // namespace

class TestConnectionController : public QObject
{
    Q_OBJECT

    std::unique_ptr<TlsTestServer> m_server;
    std::unique_ptr<test::FakeClock> m_clock;
    std::unique_ptr<test::InMemorySecureStore> m_store;
    std::unique_ptr<test::ScriptedTunnelController> m_tunnel;
    std::unique_ptr<test::ScriptedUiHost> m_ui;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<AuthService> m_auth;
    std::unique_ptr<VpnService> m_vpn;
    RecordingDeviceFlows m_flows;
    std::unique_ptr<ConnectionController> m_connection;
    std::unique_ptr<VpnScreenController> m_screen; // the main screen's view of it
    QStringList m_log; // what the sign-out steps saw, in order

    void serve(int servers, const QString &clientIp = u"10.8.0.2"_qs)
    {
        m_server->setResponse("GET", "/api/v1/servers", Response::json(200, serversJson(servers)));
        m_server->setResponse("GET", configTarget(std::nullopt), configReply(clientIp));
        for (int id = 1; id <= servers; ++id)
            m_server->setResponse("GET", configTarget(id), configReply(u"10.8.0.%1"_qs.arg(id + 1)));
        // The event stream stays open with no events in it; if the reply ended, the session
        // monitor would take it for a lost connection and try again.
        m_server->setResponse("GET", "/api/v1/devices/events", Response{200, {{"Content-Type", "text/event-stream"}}, {}, Response::Mode::Stream});
    }

    // Makes the connection and the screen over it, and waits for the start-up to finish.
    void open(bool connectWhenReady = false, LatencyProbe *probe = nullptr, UserSettings *settings = nullptr)
    {
        ConnectionController::Services services{m_auth.get(), m_api.get(), m_vpn.get(), m_clock.get(), m_ui.get(),
                                                u"https://tirvo.example"_qs, [this] { m_log.append(u"onLogout"_qs); },
                                                &m_flows, settings};
        services.connectWhenReady = connectWhenReady;
        services.latencyProbe = probe;
        m_connection = std::make_unique<ConnectionController>(std::move(services));
        m_screen = std::make_unique<VpnScreenController>(m_connection.get(), m_ui.get());
        m_flows.controller = m_connection.get();
        m_screen->start();
        m_connection->start();
        QVERIFY(m_connection->busy()); // init's first redraw comes before anything else
        QTRY_VERIFY(!m_connection->busy());
    }

    SessionClock *clock() const { return m_connection->sessionClock(); }
    ServerListModel *servers() const { return m_connection->serverList(); }

    // The event stream's requests are left out because the session monitor sends them at its own
    // moments. What remains is the list and configuration requests in the order they arrived,
    // which tests compare exactly.
    QList<QByteArray> targets() const
    {
        QList<QByteArray> out;
        for (const auto &r : m_server->requests()) {
            if (r.target != "/api/v1/devices/events")
                out.append(r.target);
        }
        return out;
    }

    // The service has initialised and learnt that a tunnel is up.
    void tunnelAlreadyUp()
    {
        // The greeting is the stage the tunnel controller reports while the service initialises.
        // It is cleared afterwards so that open brings no second report: the service then knows
        // the tunnel is up while the new connection has not yet heard a stage.
        m_tunnel->greeting = TunnelStage::Connected;
        test::await(m_vpn->initialize());
        m_tunnel->greeting.reset();
        QCOMPARE(m_vpn->currentStage(), TunnelStage::Connected);
    }

    // Connects and reports the stages a tunnel goes through.
    void connectTunnel()
    {
        // The toggle only asks for the tunnel; the stage moves when the scripted controller
        // reports it. Since the same call disconnects a connected tunnel, this helper must be used
        // while the tunnel is down.
        test::await(m_connection->toggleConnectionTask());
        m_tunnel->report(TunnelStage::Connecting);
        m_tunnel->report(TunnelStage::Connected);
    }

private slots:
    void init()
    {
        // The order matters, as the services further down are built from pointers to the objects
        // above them. The tunnel controller is handed over through a function that returns a plain
        // pointer, so the fixture keeps ownership and can go on scripting it.
        m_server = std::make_unique<TlsTestServer>();
        m_clock = std::make_unique<test::FakeClock>();
        m_store = std::make_unique<test::InMemorySecureStore>();
        m_tunnel = std::make_unique<test::ScriptedTunnelController>();
        m_ui = std::make_unique<test::ScriptedUiHost>();
        m_api = std::make_unique<ApiClient>(m_server->origin(), QList<QSslCertificate>{TlsTestServer::certificate()});
        m_auth = std::make_unique<AuthService>(m_api.get(), m_store.get(), m_clock.get());
        m_vpn = std::make_unique<VpnService>(m_store.get(), m_clock.get(), [this] { return m_tunnel.get(); },
                                             m_server->origin(), u"mn.tirvo.vpn.tunnel"_qs);
        m_store->values.insert(u"auth_session"_qs,
                               uR"({"token":"tok-1","email":"bat@example.mn","expires_at":"2030-01-01T00:00:00.000Z"})"_qs);
        // The session comes from the store entry written just above, not from a login, so the
        // server's request record is still empty when a test begins.
        QVERIFY(test::await(m_auth->restoreSession()));
        // Assigned in place rather than made anew, so counters and flags from the test before are
        // gone and the address handed to the next connection is that of this same member.
        m_flows = RecordingDeviceFlows();
        m_log.clear();
    }

    void cleanup()
    {
        // The screen was built over the connection and goes before it. Both go before the services
        // they point to.
        m_screen.reset();
        m_connection.reset();
        // A coroutine still held in a wait would never finish by itself. Letting the waits through
        // here gives it the chance to end while the clock and the services exist. The clock,
        // store, tunnel and window host are not reset here; they live until the next init replaces
        // them, so they outlast the services.
        m_clock->setHeld(false);
        m_clock->releaseHeldWaits();
        QTest::qWait(20); // loops that were waiting wind down before their clock goes
        m_vpn.reset();
        m_auth.reset();
        m_api.reset();
        m_server.reset();
    }

    void startUpPicksAServerAndStoresItsConfiguration()
    {
        serve(2);
        open();
        const auto selected = servers()->selectedId();
        QVERIFY(selected == 1 || selected == 2);
        // The exact list also fixes the order and the number of requests: the servers once, then
        // one configuration, for the server that was drawn.
        QCOMPARE(targets(), (QList<QByteArray>{"/api/v1/servers", configTarget(selected)}));
        QVERIFY(m_connection->hasConfig());
        QCOMPARE(m_connection->config()->name, u"VPN (bat@example.mn)"_qs);
        QVERIFY(m_store->values.contains(u"wg_conf"_qs));
        QCOMPARE(m_connection->addressLine(), u"10.8.0.%1"_qs.arg(*selected + 1));
        QCOMPARE(m_screen->stageLabel(), u"Холбогдоогүй"_qs);
        QCOMPARE(clock()->elapsedText(), u"00:00:00"_qs);
        QCOMPARE(clock()->downloadText(), u"—"_qs);
        QCOMPARE(m_connection->error(), QString());
        // With no tunnel there is nothing to measure and no reason to listen for a removed device,
        // so neither the traffic nor the event stream is followed yet.
        QVERIFY(!clock()->trafficSubscribed());
        QVERIFY(!m_connection->sessionMonitorWatching());
        QCOMPARE(m_tunnel->initializeCalls, (QList<std::pair<QString, QString>>{{u"wg0"_qs, u"TIRVO VPN"_qs}}));
        QVERIFY(servers()->hasServers());
        // The name for display has a blank where the backend's name has a hyphen.
        QCOMPARE(servers()->selectedName(), selected == 1 ? u"mongolia 1"_qs : u"japan 2"_qs);
    }

    // A tunnel that is up while the service already knows it (a new main screen after
    // signing in again): watched at once, shown connected from the next stage.
    void startUpWithATunnelAlreadyUp()
    {
        serve(1);
        tunnelAlreadyUp();
        open();
        // Two things are kept apart here. Traffic and the event stream follow what the service
        // already knows, while the label and the clock wait for a stage report that reaches this
        // connection.
        QVERIFY(clock()->trafficSubscribed());
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        QVERIFY(m_connection->sessionMonitorWatching());
        QCOMPARE(m_screen->stageLabel(), u"Холбогдоогүй"_qs);
        QVERIFY(!clock()->running());

        // These ten seconds pass before the report and must not be counted: one second after it
        // the clock has to read 00:00:01, not 00:00:11.
        m_clock->advance(10s);
        m_tunnel->report(TunnelStage::Connected);
        QCOMPARE(m_screen->stageLabel(), u"Холболтын хугацаа"_qs);
        QVERIFY(clock()->running());
        QCOMPARE(clock()->downloadText(), u"0.00 Mbps"_qs);
        m_clock->advance(1s);
        QCOMPARE(clock()->elapsedText(), u"00:00:01"_qs); // from the report, not the start-up
    }

    // A fresh process: the tunnel controller greets the service with the present stage while
    // it initialises, and that report is a stage like any other.
    void firstWindowOfAProcessShowsARunningTunnelAtOnce()
    {
        serve(1);
        m_tunnel->greeting = TunnelStage::Connected;
        open();
        QCOMPARE(m_screen->stageLabel(), u"Холболтын хугацаа"_qs);
        QVERIFY(clock()->running());
        QVERIFY(clock()->trafficSubscribed());
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        // Gives a second stream the time to appear before the requests are counted.
        QTest::qWait(50);
        int streams = 0;
        // Requests are counted rather than open streams, because a stream that was opened, dropped
        // and opened again would still leave just one open.
        for (const auto &r : m_server->requests())
            streams += r.target == "/api/v1/devices/events";
        QCOMPARE(streams, 1); // watched once, not once per start-up step
    }

    void emptyServerListLetsTheBackendChoose()
    {
        serve(0);
        open();
        QCOMPARE(servers()->selectedId(), std::nullopt);
        // With no id to ask for, the configuration request goes out without server_id instead of
        // being skipped.
        QCOMPARE(targets(), (QList<QByteArray>{"/api/v1/servers", "/api/v1/vpn/config"}));
        QVERIFY(!servers()->hasServers());
        // With an empty list the model falls back on fixed values, so the screen still has a name
        // and a flag to draw.
        QCOMPARE(servers()->selectedName(), u"mongolia"_qs);
        QCOMPARE(servers()->selectedCountryName(), u"mongolia-1"_qs);
        QCOMPARE(servers()->selectedFlag(), u"🇲🇳"_qs);
        // A picker with nothing in it must not open. The short wait lets a picker that was wrongly
        // opened leave its event before the check.
        m_screen->showServerPicker();
        QTest::qWait(20);
        QVERIFY(!m_ui->events.contains(u"picker"_qs));
    }

    void reloadPicksAtRandomAndLeavesTheTunnel()
    {
        serve(5);
        open();
        connectTunnel();
        const int startsBefore = int(m_tunnel->starts.size());
        std::set<qint64> picked;
        for (int i = 0; i < 30; ++i) {
            // Cleared in each round, so the comparison below sees the two requests of this reload
            // and none from earlier rounds.
            m_server->clearRequests();
            test::await(m_connection->reloadTask());
            const qint64 id = *servers()->selectedId();
            QVERIFY(id >= 1 && id <= 5);
            picked.insert(id);
            QCOMPARE(targets(), (QList<QByteArray>{"/api/v1/servers", configTarget(id)}));
            QCOMPARE(m_connection->addressLine(), u"10.8.0.%1"_qs.arg(id + 1));
        }
        // The chance that thirty even draws among five servers stay within some pair is at most 10
        // × 0.4^30, about 1 in 10^11, so a failure here points to the draw itself and not to bad
        // luck.
        QVERIFY2(picked.size() >= 3, "thirty draws among five servers should not keep to two");
        // A reload replaces the stored configuration and the address line but leaves the running
        // tunnel alone: no further start, no stop, and the stage still connected.
        QCOMPARE(m_tunnel->starts.size(), startsBefore);
        QCOMPARE(m_tunnel->stops, 0);
        QCOMPARE(m_connection->stage(), TunnelStage::Connected);
    }

    // The failure table: where, what the backend answers, and what the user gets.
    void failures_data()
    {
        // The same status leads to different things depending on where it happens. A 402 sets the
        // line and brings the subscription prompt everywhere, but adds a notice just for a
        // connect. A 403 leaves the line empty and opens the device limit flow just for a connect.
        // A 500 sets the line, again with a notice for a connect alone.
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("notice");
        QTest::addColumn<bool>("prompt");
        QTest::addColumn<bool>("recovery");
        const QString noSubscription = u"Идэвхтэй захиалга шаардлагатай"_qs;
        const QString serverError = u"Серверийн алдаа гарлаа. Дараа дахин оролдоно уу."_qs;
        QTest::newRow("start-up 402") << u"init"_qs << 402 << noSubscription << false << true << false;
        QTest::newRow("start-up 403") << u"init"_qs << 403 << QString() << false << false << false;
        QTest::newRow("start-up 500") << u"init"_qs << 500 << serverError << false << false << false;
        QTest::newRow("connect 402") << u"connect"_qs << 402 << noSubscription << true << true << false;
        QTest::newRow("connect 403") << u"connect"_qs << 403 << QString() << false << false << true;
        QTest::newRow("connect 500") << u"connect"_qs << 500 << serverError << true << false << false;
        QTest::newRow("switch 402") << u"switch"_qs << 402 << noSubscription << false << true << false;
        QTest::newRow("switch 403") << u"switch"_qs << 403 << QString() << false << false << false;
        QTest::newRow("switch 500") << u"switch"_qs << 500 << serverError << false << false << false;
    }

    void failures()
    {
        QFETCH(QString, where);
        QFETCH(int, status);
        QFETCH(QString, line);
        QFETCH(bool, notice);
        QFETCH(bool, prompt);
        QFETCH(bool, recovery);
        serve(2);
        const QByteArray text = status == 402 ? "subscription required" : status == 403 ? "device limit reached" : "internal";
        const Response refusal = Response::json(status, "{\"error\":\"" + text + "\"}");
        if (where == u"init") {
            // The start-up draws one of the two servers at random, so both have to refuse for the
            // failure to be certain.
            m_server->setResponse("GET", configTarget(1), refusal);
            m_server->setResponse("GET", configTarget(2), refusal);
        }
        open();
        const qint64 other = servers()->selectedId() == 1 ? 2 : 1;
        if (where == u"connect") {
            // Replaced after open, so the start-up has succeeded and the refusal meets the fetch
            // that a connect makes first. That is why no tunnel start may be recorded.
            m_server->setResponse("GET", configTarget(*servers()->selectedId()), refusal);
            test::await(m_connection->toggleConnectionTask());
            QVERIFY(m_tunnel->starts.isEmpty());
        } else if (where == u"switch") {
            m_server->setResponse("GET", configTarget(other), refusal);
            test::await(m_connection->switchServer(other));
            QCOMPARE(servers()->selectedId(), std::optional(other)); // the choice stays
        }
        QCOMPARE(m_connection->error(), line);
        QCOMPARE(m_ui->events.contains(u"notice: "_qs + line), notice);
        QTRY_COMPARE(m_ui->events.contains(u"prompt shown"_qs), prompt);
        QCOMPARE(m_flows.recoveries, recovery ? 1 : 0);
        if (recovery)
            QVERIFY(!m_flows.busyAtRecovery); // the button is free before the flow's first dialog
        QVERIFY(!m_connection->busy());
        // A refusal at start-up leaves nothing to connect with. In the other two places the
        // configuration from the start-up is kept, even though the newer fetch failed.
        QCOMPARE(m_connection->hasConfig(), where != u"init");
    }

    // The backend cannot be reached at start-up, during a connect, or while the event stream
    // is open: a clear state, the reason in Mongolian, the session and the stored
    // configuration kept, and everything works again once the backend is back.
    void backendUnreachable_data()
    {
        QTest::addColumn<QString>("when");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("notice");
        // This is the beginning of the message and not all of it; the check further down uses
        // startsWith, so the reason for the failure can follow.
        const QString unreachable = u"Сервертэй холбогдож чадсангүй. Интернэт холболтоо шалгаад дахин оролдоно уу."_qs;
        QTest::newRow("at start-up") << u"start-up"_qs << unreachable << false;
        QTest::newRow("during a connect") << u"connect"_qs << unreachable << true;
        QTest::newRow("while the event stream is open")
                << u"stream"_qs << u"VPN холболт тасарсан тул автоматаар салгагдлаа."_qs << true;
    }

    void backendUnreachable()
    {
        QFETCH(QString, when);
        QFETCH(QString, line);
        QFETCH(bool, notice);
        serve(2);
        const QString session = m_store->values.value(u"auth_session"_qs);
        if (when == u"start-up")
            m_server->pauseListening();
        open();
        if (when == u"connect") {
            const QString stored = m_store->values.value(u"wg_conf"_qs);
            m_server->pauseListening();
            test::await(m_connection->toggleConnectionTask());
            QVERIFY(m_tunnel->starts.isEmpty());
            // The fetch fails before anything is written, so the configuration in the store must
            // be the very same text as before the tap.
            QCOMPARE(m_store->values.value(u"wg_conf"_qs), stored);
        } else if (when == u"stream") {
            connectTunnel();
            QTRY_COMPARE(m_server->openStreamCount(), 1);
            // Listening stops before the streams are closed. The other way round, the monitor
            // could get a new stream in between and the tunnel would stay up.
            m_server->pauseListening();
            m_server->closeStreams();
            // Six attempts in a row fail (virtual time runs the pauses between them at once).
            QTRY_COMPARE_WITH_TIMEOUT(m_tunnel->stops, 1, 15000);
        }
        QTRY_VERIFY(!m_connection->busy());
        QCOMPARE(m_connection->stage(), TunnelStage::Disconnected);
        QVERIFY2(m_connection->error().startsWith(line), qPrintable(m_connection->error()));
        QCOMPARE(m_ui->events.contains(u"notice: "_qs + m_connection->error()), notice);
        // The user must not be left stuck: the power button works again, except after a failed
        // start-up, where there is no configuration to connect with.
        QVERIFY(m_screen->powerEnabled() || !m_connection->hasConfig());
        QVERIFY(m_auth->session().has_value());
        QCOMPARE(m_store->values.value(u"auth_session"_qs), session);
        QVERIFY(m_log.isEmpty()); // not signed out
        // The list was never fetched in the start-up case. In the others it came before the
        // backend went away and is still there.
        QCOMPARE(servers()->hasServers(), when != u"start-up");

        m_server->resumeListening();
        // Nothing loads by itself when the backend returns, so after a failed start-up a reload
        // has to come first. The other cases can connect straight away.
        if (when == u"start-up")
            test::await(m_connection->reloadTask());
        QVERIFY(servers()->hasServers() && m_connection->hasConfig());
        connectTunnel();
        QCOMPARE(m_connection->stage(), TunnelStage::Connected);
        // The message from the outage has to be gone after a successful connect.
        QCOMPARE(m_connection->error(), QString());
        QTRY_COMPARE(m_server->openStreamCount(), 1);
    }

    // After a 403 at start-up, the next tap leads to the limit flow; a recovery that frees a
    // slot refreshes the configuration but does not connect on this tap.
    void deviceLimitRecoveryRefreshesWithoutConnecting()
    {
        serve(1);
        m_server->setResponses("GET", configTarget(1),
                               {Response::json(403, R"({"error":"device limit reached"})"),
                                Response::json(403, R"({"error":"device limit reached"})"), configReply(u"10.8.0.9"_qs)});
        open();
        QVERIFY(!m_connection->hasConfig());
        QCOMPARE(m_connection->error(), QString());
        // Makes the recorded flow run the refresh it is given and report success.
        m_flows.retryOnRecovery = true;
        test::await(m_connection->toggleConnectionTask());
        QCOMPARE(m_flows.recoveries, 1);
        QVERIFY(m_connection->hasConfig());
        QCOMPARE(m_connection->addressLine(), u"10.8.0.9"_qs);
        QVERIFY(m_tunnel->starts.isEmpty());
        test::await(m_connection->toggleConnectionTask()); // the next tap connects
        QCOMPARE(m_tunnel->starts.size(), 1);
    }

    void otherConnectFailuresShowOnTheLineAndAsANotice_data()
    {
        // Each kind breaks at another step of a connect: the controller turns the start down, the
        // fetched configuration is unusable, or the start ends in an error with its own text. All
        // three must come out the same way for the user.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("refused tunnel start") << u"start"_qs << u"VPN could not start."_qs;
        QTest::newRow("bad configuration") << u"config"_qs << u"Missing [Interface] PrivateKey."_qs;
        QTest::newRow("tunnel error") << u"tunnel"_qs << u"VPN үйлчилгээ ажиллахгүй байна."_qs;
    }

    void otherConnectFailuresShowOnTheLineAndAsANotice()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        serve(1);
        open();
        if (kind == u"start")
            m_tunnel->startAccepted = false;
        else if (kind == u"tunnel")
            m_tunnel->startError = message;
        else
            m_server->setResponse("GET", configTarget(1),
                                  Response::json(200, R"({"config":"[Interface]\n[Peer]\nEndpoint = h:1","endpoint":"h:1","client_ip":"x"})"));
        test::await(m_connection->toggleConnectionTask());
        QCOMPARE(m_connection->error(), message);
        // Comparing the whole list proves that the notice appeared once and that no prompt or
        // other event came with it.
        QCOMPARE(m_ui->events, QStringList{u"notice: "_qs + message});
        QVERIFY(!m_connection->busy());
        QVERIFY(m_connection->hasConfig()); // the earlier (or fresh) configuration stays
    }

    void disconnectFailureShowsThePlainText()
    {
        serve(1);
        open();
        connectTunnel();
        // Unlike a failed connect, a failed disconnect shows its text on the line alone, so the
        // window host must have no events.
        m_tunnel->stopError = u"StateError: could not stop"_qs;
        test::await(m_connection->toggleConnectionTask());
        QCOMPARE(m_connection->error(), u"StateError: could not stop"_qs);
        QVERIFY(m_ui->events.isEmpty());
        QVERIFY(!m_connection->busy());
    }

    void switchingWhileConnectedRestartsTheTunnel()
    {
        serve(2);
        open();
        const qint64 first = *servers()->selectedId();
        const qint64 other = first == 1 ? 2 : 1;
        connectTunnel();
        // The clock has to show something other than zero first, or the reset during the switch
        // could not be seen.
        m_clock->advance(5s);
        QCOMPARE(clock()->elapsedText(), u"00:00:05"_qs);

        // The same server: nothing at all.
        m_server->clearRequests();
        // Picking the server that is already in use must send no request, though the picker itself
        // does open with that server marked.
        m_ui->pickedServer = first;
        m_screen->showServerPicker();
        QTRY_VERIFY(m_ui->events.contains(u"picker"_qs));
        QTest::qWait(20);
        QVERIFY(targets().isEmpty());
        QCOMPARE(m_ui->pickerSelected, std::optional(first));
        QCOMPARE(m_ui->pickerServers.size(), 2);

        // Another one: down, wait for disconnected, fetch, up.
        test::await(m_connection->switchServer(other));
        QCOMPARE(m_tunnel->stops, 1);
        // The request record was cleared before the picker opened, so this single entry is the
        // whole traffic of the switch; the server list is not fetched again.
        QCOMPARE(targets(), QList<QByteArray>{configTarget(other)});
        QCOMPARE(m_tunnel->starts.size(), 2);
        QVERIFY(m_clock->waits().contains(400ms));
        QCOMPARE(m_connection->addressLine(), u"10.8.0.%1"_qs.arg(other + 1));
        // Back to zero as soon as the old tunnel is down. It counts again from the new tunnel's
        // connected report, hence 00:00:02 a little further on.
        QCOMPARE(clock()->elapsedText(), u"00:00:00"_qs);
        QVERIFY(!m_connection->busy());
        m_tunnel->report(TunnelStage::Connected);
        m_clock->advance(2s);
        QCOMPARE(clock()->elapsedText(), u"00:00:02"_qs);

        // A tunnel that never reports disconnected: the service's time limit, then up again.
        m_tunnel->reportsDisconnectedOnStop = false;
        test::await(m_connection->switchServer(first));
        // No disconnected report comes, so the wait runs into its limit. The third start, after
        // the first connect and the first switch, shows that the switch then goes on instead of
        // giving up.
        QVERIFY(m_clock->waits().contains(6000ms));
        QCOMPARE(m_tunnel->starts.size(), 3);
    }

    void switchingWhileIdleOnlyFetches()
    {
        serve(2);
        open();
        const qint64 other = servers()->selectedId() == 1 ? 2 : 1;
        // The selection must be announced as well as changed, since views learn of it through the
        // signal.
        QSignalSpy selection(servers(), &ServerListModel::selectionChanged);
        test::await(m_connection->switchServer(other));
        QVERIFY(!selection.isEmpty());
        QCOMPARE(servers()->selectedId(), std::optional(other));
        QCOMPARE(m_connection->addressLine(), u"10.8.0.%1"_qs.arg(other + 1));
        // With no tunnel to replace, a switch ends once the new configuration is in place, and
        // connecting is left to the user's next tap.
        QVERIFY(m_tunnel->starts.isEmpty());
        QCOMPARE(m_tunnel->stops, 0);
    }

    void connectionClock()
    {
        serve(1);
        open();
        connectTunnel();
        QSignalSpy elapsed(clock(), &SessionClock::elapsedChanged);
        // One millisecond short of a second nothing may have ticked; the next one completes the
        // second.
        m_clock->advance(999ms);
        QCOMPARE(elapsed.size(), 0); // the first tick comes a second after the start
        m_clock->advance(1ms);
        QCOMPARE(clock()->elapsedText(), u"00:00:01"_qs);
        m_clock->advance(4s);
        // Up to here the clock has run 1 + 4 = 5 seconds, and one more makes 6. Had the repeated
        // report started it again, it would read 00:00:01.
        m_tunnel->report(TunnelStage::Connected); // a repeated connected keeps the first time
        m_clock->advance(1s);
        QCOMPARE(clock()->elapsedText(), u"00:00:06"_qs);

        m_tunnel->report(TunnelStage::Reconnect); // resets and stops the clock
        QCOMPARE(clock()->elapsedText(), u"00:00:00"_qs);
        QCOMPARE(clock()->downloadText(), u"—"_qs);
        QVERIFY(!clock()->running());
        QVERIFY(m_screen->pulseRunning()); // every stage but disconnected keeps the pulse
        // Time spent reconnecting does not count. The clock starts anew at the next connected
        // report, so three seconds later it reads 3 and not 33.
        m_clock->advance(30s);
        m_tunnel->report(TunnelStage::Connected);
        m_clock->advance(3s);
        QCOMPARE(clock()->elapsedText(), u"00:00:03"_qs);

        // Hidden, nothing is redrawn; shown again, the true time at once.
        elapsed.clear();
        m_screen->setWindowVisible(false);
        QVERIFY(m_screen->pulsePaused());
        // No ticker runs while the window is hidden, so the hour cannot be counted tick by tick.
        // The time is worked out from the moment of connecting: 3 seconds before hiding plus the
        // hour gives 01:00:03 as soon as the window is back.
        m_clock->advance(1h);
        QCOMPARE(elapsed.size(), 0);
        QCOMPARE(m_clock->tickers(), 0);
        m_screen->setWindowVisible(true);
        QVERIFY(!m_screen->pulsePaused());
        QCOMPARE(clock()->elapsedText(), u"01:00:03"_qs);
        m_clock->advance(1s);
        QCOMPARE(clock()->elapsedText(), u"01:00:04"_qs);

        m_tunnel->report(TunnelStage::Disconnected);
        QVERIFY(!m_screen->pulseRunning());
        // Once disconnected, no ticker may be left waking the process up.
        QCOMPARE(m_clock->tickers(), 0);
    }

    void formatDuration_data()
    {
        // Hours are not folded into days, so 25 hours reads 25:00:00, and they may grow to three
        // digits. 3725 seconds is 1 × 3600 + 2 × 60 + 5, which gives 01:02:05. A negative time,
        // possible when the clock is set back, counts as zero.
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << u"00:00:00"_qs;
        QTest::newRow("3725 s") << qint64(3725) << u"01:02:05"_qs;
        QTest::newRow("25 h") << qint64(25 * 3600) << u"25:00:00"_qs;
        QTest::newRow("100 h") << qint64(100 * 3600) << u"100:00:00"_qs;
        QTest::newRow("clock set back") << qint64(-5) << u"00:00:00"_qs;
    }

    void formatDuration()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        // The function takes microseconds. Adding 999999 to the values that are not negative
        // checks that a begun second is cut off and not rounded up: 3725.999999 seconds is still
        // 01:02:05.
        QCOMPARE(SessionClock::formatDuration(seconds * 1000000 + (seconds >= 0 ? 999999 : 0)), text);
    }

    void formatMbps()
    {
        // The input is bytes per second and the text is megabits of 1,000,000 bits. 12800 × 8 =
        // 102400 bits, so 0.10 Mbps, and 1,250,000 × 8 gives exactly 10.00.
        QCOMPARE(SessionClock::formatMbps(12800), u"0.10 Mbps"_qs);
        QCOMPARE(SessionClock::formatMbps(0), u"0.00 Mbps"_qs);
        QCOMPARE(SessionClock::formatMbps(1250000), u"10.00 Mbps"_qs);
    }

    void trafficDouble_data()
    {
        // Speeds may come as numbers or as text, with blanks around it allowed, and whatever
        // cannot be read counts as zero. Two rows need care because Qt would convert them: true
        // would become 1, and the text "nan" would parse as a number that spoils later arithmetic.
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<double>("number");
        QTest::newRow("double") << QVariant(2.5) << 2.5;
        QTest::newRow("integer") << QVariant(7) << 7.0;
        QTest::newRow("text 12.5") << QVariant(u"12.5"_qs) << 12.5;
        QTest::newRow("text with blanks") << QVariant(u" 3 "_qs) << 3.0;
        QTest::newRow("text that is no number") << QVariant(u"fast"_qs) << 0.0;
        QTest::newRow("missing") << QVariant() << 0.0;
        QTest::newRow("boolean") << QVariant(true) << 0.0;
        QTest::newRow("not a number") << QVariant(u"nan"_qs) << 0.0;
    }

    void trafficDouble()
    {
        QFETCH(QVariant, value);
        QFETCH(double, number);
        QCOMPARE(SessionClock::trafficDouble(value), number);
    }

    // Snapshots every half second redraw at most once per three seconds (three included);
    // the rates in between are kept for the next redraw.
    void trafficRedrawsAtMostEveryThreeSeconds()
    {
        serve(1);
        tunnelAlreadyUp(); // traffic runs, the clock does not
        open();
        QSignalSpy traffic(clock(), &SessionClock::trafficChanged);
        // Fourteen reports, at 0, 0.5 and so on up to 6.5 seconds. The upload speed is the loop
        // counter, so the value seen at the end tells which report was kept last.
        for (int i = 0; i <= 13; ++i) {
            m_tunnel->reportTraffic({{u"downloadSpeed"_qs, u"12.5"_qs}, {u"uploadSpeed"_qs, i}});
            m_clock->advance(500ms);
        }
        QCOMPARE(traffic.size(), 3); // at 0, 3.0 and 6.0 s
        // Reported speeds are in units of 1024 bytes: 12.5 × 1024 = 12800. The upload rate comes
        // from the report at 6.5 seconds, which caused no redraw but was still kept.
        QCOMPARE(clock()->downloadRate(), 12800.0);
        QCOMPARE(clock()->uploadRate(), 13.0 * 1024);
        // A speed that is missing, or whose text is no number, becomes zero. The older rate must
        // not stay, or the screen would go on showing traffic that is no longer reported.
        m_tunnel->reportTraffic({{u"uploadSpeed"_qs, u"x"_qs}});
        QCOMPARE(clock()->downloadRate(), 0.0);
        QCOMPARE(clock()->uploadRate(), 0.0);
    }

    void revocationCutsTheTunnelAndKeepsTheUserSignedIn()
    {
        serve(1);
        open();
        connectTunnel();
        // The event goes only to streams that are open at that moment, so the test waits for the
        // monitor's stream before writing.
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        m_server->writeToStreams("data: {\"event\":\"device_revoked\"}\n");
        QTRY_COMPARE(m_tunnel->stops, 1);
        QTRY_COMPARE(m_connection->stage(), TunnelStage::Disconnected);
        QCOMPARE(m_connection->error(), kDeviceRemoved);
        // Exactly one notice: the stage change that follows the stop must not add another about a
        // dropped tunnel.
        QCOMPARE(m_ui->events, QStringList{u"notice: "_qs + kDeviceRemoved});
        // Losing the device slot ends the tunnel and not the session, so the sign-out callback
        // must stay silent too.
        QVERIFY(m_auth->session().has_value());
        QVERIFY(m_log.isEmpty());
        QVERIFY(!m_connection->sessionMonitorWatching());
    }

    // The session ends by the client's own stop (the device removed, the event stream lost):
    // with the kill switch on, the stop asks the helper to keep blocking, and the user lifts it
    // with "Салгах" or connects again (the backend lies outside the block); with it off,
    // nothing blocks. A revocation keeps its own words on the line either way.
    void sessionEndKeepsTheKillSwitchBlock_data()
    {
        QTest::addColumn<bool>("revoked");
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<QString>("message");
        const QString lost = u"VPN холболт тасарсан тул автоматаар салгагдлаа."_qs;
        QTest::newRow("revoked, kill switch on") << true << true << kDeviceRemoved;
        QTest::newRow("revoked, kill switch off") << true << false << kDeviceRemoved;
        QTest::newRow("stream lost, kill switch on") << false << true << kBlocked;
        QTest::newRow("stream lost, kill switch off") << false << false << lost;
    }

    void sessionEndKeepsTheKillSwitchBlock()
    {
        QFETCH(bool, revoked);
        QFETCH(bool, killSwitch);
        QFETCH(QString, message);
        serve(1);
        open();
        m_vpn->setKillSwitch(killSwitch);
        connectTunnel();
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        if (revoked) {
            m_server->writeToStreams("data: {\"event\":\"device_revoked\"}\n");
        } else {
            m_server->pauseListening();
            m_server->closeStreams();
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_tunnel->stops, 1, 10000);
        QCOMPARE(m_tunnel->stopsKeepingBlock, QList<bool>{true});
        QTRY_COMPARE(m_connection->stage(), TunnelStage::Disconnected);
        QCOMPARE(m_connection->blocking(), killSwitch);
        QCOMPARE(m_screen->blocking(), killSwitch); // "Салгах" below the line
        QCOMPARE(m_connection->error(), message);
        QCOMPARE(m_ui->events.last(), u"notice: "_qs + message);
        QVERIFY(!m_ui->events.contains(u"notice: VPN холболт тасарлаа."_qs)); // no drop
        if (!killSwitch)
            return;
        if (!revoked)
            m_server->resumeListening();
        // Connecting again while it blocks: the configuration comes from the backend.
        QVERIFY(m_connection->canToggle());
        connectTunnel();
        QCOMPARE(m_tunnel->starts.size(), 2);
        QCOMPARE(m_connection->state(), ConnectionController::State::Connected);
        // The user's own disconnect, then a block lifted by "Салгах": both plain stops.
        test::await(m_connection->toggleConnectionTask());
        m_tunnel->reportBlocking(true);
        m_screen->stopBlocking();
        QTRY_COMPARE(m_tunnel->stops, 3);
        QCOMPARE(m_tunnel->stopsKeepingBlock, (QList<bool>{true, false, false}));
        QTRY_VERIFY(!m_connection->blocking());
    }

    // The tunnel service goes away under a connected tunnel: the stage is unknown, never shown
    // as "Холбогдоогүй"; a tap tries again and says so when the service is still away; the
    // service's return shows the tunnel as it is, with nothing asked of it.
    void lostServiceIsNoDisconnect()
    {
        serve(1);
        open();
        connectTunnel();
        const QString message = u"VPN үйлчилгээтэй холболт тасарлаа. VPN асаалттай хэвээр байж магадгүй."_qs;
        m_tunnel->reportLost(message);
        QVERIFY(m_connection->serviceLost());
        QCOMPARE(m_screen->stageLabel(), u"Төлөв тодорхойгүй"_qs);
        QVERIFY(!m_screen->isConnected());
        QVERIFY(!m_screen->isActive());
        QVERIFY(!m_screen->pulseRunning());
        QVERIFY(m_screen->powerEnabled());
        QCOMPARE(m_connection->error(), message);
        QCOMPARE(m_ui->events.last(), u"notice: "_qs + message);

        const QString missing = u"VPN үйлчилгээ ажиллахгүй байна."_qs;
        m_tunnel->reachError = missing;
        test::await(m_connection->toggleConnectionTask());
        QCOMPARE(m_tunnel->reaches, 1);
        QCOMPARE(m_ui->events.last(), u"notice: "_qs + missing);
        QVERIFY(m_connection->serviceLost());
        QCOMPARE(m_connection->error(), message);
        QVERIFY(!m_connection->busy());

        m_tunnel->reachError.reset();
        test::await(m_connection->toggleConnectionTask());
        QCOMPARE(m_tunnel->reaches, 2);
        QVERIFY(!m_connection->serviceLost());
        QCOMPARE(m_connection->error(), QString());
        QCOMPARE(m_screen->stageLabel(), u"Холболтын хугацаа"_qs);
        QVERIFY(m_screen->isConnected());
        QCOMPARE(m_tunnel->starts.size(), 1);
        QCOMPARE(m_tunnel->stops, 0);

        // Lost again, and back on its own with the tunnel gone meanwhile: a plain drop.
        m_tunnel->reportLost(message);
        m_tunnel->reportBack();
        m_tunnel->report(TunnelStage::Disconnected);
        QCOMPARE(m_screen->stageLabel(), u"Холбогдоогүй"_qs);
        QCOMPARE(m_connection->error(), u"VPN холболт тасарлаа."_qs);
    }

    // A drop with the kill switch off is told on the line and in a notice; the user's own
    // disconnect is no drop.
    void dropIsTold()
    {
        serve(1);
        open();
        connectTunnel();
        m_tunnel->report(TunnelStage::Disconnecting);
        m_tunnel->report(TunnelStage::Disconnected);
        const QString dropped = u"VPN холболт тасарлаа."_qs;
        QCOMPARE(m_connection->error(), dropped);
        QCOMPARE(m_ui->events.last(), u"notice: "_qs + dropped);
        connectTunnel();
        QCOMPARE(m_connection->error(), QString());
        const qsizetype events = m_ui->events.size();
        test::await(m_connection->toggleConnectionTask());
        QCOMPARE(m_connection->stage(), TunnelStage::Disconnected);
        QCOMPARE(m_connection->error(), QString());
        QCOMPARE(m_ui->events.size(), events);
    }

    // The tunnel dropped unasked under the kill switch: the message line and a notice say the
    // internet is blocked; "Салгах" stops (which lifts it), and connecting again clears it.
    void killSwitchBlockIsShownUntilConnectOrDisconnect()
    {
        serve(1);
        open();
        // Set before connecting, because the setting travels with the start of the tunnel, as the
        // recorded start shows.
        m_vpn->setKillSwitch(true);
        connectTunnel();
        QCOMPARE(m_tunnel->starts.last().killSwitch, true);
        QSignalSpy cut(m_connection.get(), &ConnectionController::tunnelCut);
        // The block is reported ahead of the drop, so it is already known when the disconnected
        // stage arrives and the message can speak of the blocked internet.
        m_tunnel->reportBlocking(true);
        m_tunnel->report(TunnelStage::Disconnected);
        QVERIFY(m_connection->blocking());
        QVERIFY(m_screen->blocking());
        QCOMPARE(m_connection->error(), kBlocked);
        QCOMPARE(m_ui->events.last(), u"notice: "_qs + kBlocked);
        // Two reports came in, the block and the stage, but the cut is announced once.
        QCOMPARE(cut.size(), 1);
        QVERIFY(m_connection->canToggle()); // a tap connects again

        // Connecting again: the block's message goes once the helper says it no longer holds.
        m_vpn->setKillSwitch(false);
        connectTunnel();
        QCOMPARE(m_tunnel->starts.last().killSwitch, false);
        m_tunnel->reportBlocking(false);
        QVERIFY(!m_connection->blocking());
        QCOMPARE(m_connection->error(), QString());

        // Blocking again; the user disconnects instead.
        m_tunnel->reportBlocking(true);
        m_tunnel->report(TunnelStage::Disconnected);
        const int stopsBefore = m_tunnel->stops;
        // Stands in for the tunnel side lifting the block while it stops. Without this report
        // blocking() would stay true and the wait below would fail.
        m_tunnel->onStop = [this] { m_tunnel->reportBlocking(false); };
        m_screen->stopBlocking();
        QTRY_COMPARE(m_tunnel->stops, stopsBefore + 1);
        QTRY_VERIFY(!m_connection->blocking());
        QCOMPARE(m_connection->error(), QString());
        m_screen->stopBlocking(); // nothing blocks: nothing to stop
        QTest::qWait(20);
        QCOMPARE(m_tunnel->stops, stopsBefore + 1);
    }

    // The session (and its window) went while a request was on its way: nothing is shown,
    // nothing breaks.
    void failureAfterDisposalShowsNothing()
    {
        serve(1);
        open();
        // The reply begins but does not end, so the connect is left waiting in the middle of its
        // fetch.
        m_server->setResponse("GET", configTarget(1), Response{200, {{"Content-Type", "application/json"}}, {}, Response::Mode::Stream});
        m_connection->toggleConnection();
        // No tunnel is up and so no event stream is either; the one open stream is the
        // configuration request, which has now reached the server.
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        m_screen.reset();
        m_connection.reset();
        // A body that is not JSON would be an error to show if the connection were still there. It
        // arrives after both objects are gone, so neither a notice nor a tunnel start may follow.
        m_server->writeToStreams("{not json");
        m_server->closeStreams();
        QTest::qWait(100);
        QVERIFY(m_ui->events.isEmpty());
        QVERIFY(m_tunnel->starts.isEmpty());
    }

    void logoutStopsClearsAndSignsOutInOrder()
    {
        serve(1);
        open();
        connectTunnel();
        // The hook runs at the moment the tunnel is stopped and records what still exists then.
        // The 1s mean that the configuration and the session are both still there, so the stop
        // comes before the clearing.
        m_tunnel->onStop = [this] {
            m_log.append(u"stop: conf %1, session %2"_qs.arg(m_store->values.contains(u"wg_conf"_qs))
                                 .arg(m_auth->session().has_value()));
        };
        m_connection->logout();
        QTRY_COMPARE(m_log.size(), 2);
        QCOMPARE(m_log, (QStringList{u"stop: conf 1, session 1"_qs, u"onLogout"_qs}));
        // Checked without waiting: by the time the callback has been logged, the configuration,
        // its name and the session entry must already be out of the store.
        QVERIFY(!m_store->values.contains(u"wg_conf"_qs));
        QVERIFY(!m_store->values.contains(u"wg_name"_qs));
        QVERIFY(!m_store->values.contains(u"auth_session"_qs));
        QVERIFY(!m_auth->session());
    }

    void withoutASessionTheRootSignsOutOnce()
    {
        serve(1);
        // The session ends before the connection is made, so the start finds none. It calls the
        // sign-out callback once and sends no request, which could not succeed without a session.
        test::await(m_auth->logout());
        open();
        QCOMPARE(m_log, QStringList{u"onLogout"_qs});
        QVERIFY(targets().isEmpty());
    }

    void menuReadsBusyWhenItIsBuilt()
    {
        serve(1);
        open();
        // The scripted window host answers the menu with this choice as soon as it is shown.
        m_ui->menuChoice = UiHost::MenuChoice::Reload;
        // The start-up's requests are dropped, so the two counted below are the reload's own, the
        // list and one configuration.
        m_server->clearRequests();
        m_screen->openMenu();
        QTRY_COMPARE(m_ui->events, QStringList{u"menu: bat@example.mn enabled"_qs});
        QTRY_COMPARE(targets().size(), 2); // the reload ran

        // Opened while busy: the actions are inert for this opening.
        m_server->setResponse("GET", "/api/v1/servers", Response{200, {}, {}, Response::Mode::Stream});
        m_connection->reload();
        QTRY_VERIFY(m_connection->busy());
        // The reload's own request has reached the server before anything is counted.
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        m_ui->events.clear();
        const qsizetype before = targets().size();
        m_screen->openMenu();
        QTRY_COMPARE(m_ui->events, QStringList{u"menu: bat@example.mn inert"_qs});
        QTest::qWait(20);
        QCOMPARE(targets().size(), before); // the reload chosen from an inert menu never ran
        // The held reply gets its body and is then closed, so the waiting reload can finish. The
        // normal reply is put back in between for any later request.
        m_server->writeToStreams(serversJson(1));
        m_server->setResponse("GET", "/api/v1/servers", Response::json(200, serversJson(1)));
        m_server->closeStreams();

        m_ui->menuChoice = UiHost::MenuChoice::Devices;
        // The menu must not be opened earlier: while busy it would be inert and the choice of the
        // devices sheet would be dropped.
        QTRY_VERIFY(!m_connection->busy());
        m_screen->openMenu();
        QTRY_COMPARE(m_flows.sheets, 1);
    }

    // What the connection is doing, as operations begin and end and the tunnel moves.
    void stateTransitions_data()
    {
        using S = ConnectionController::State;
        using E = ConnectionController::Event;
        // The rows follow a few rules. Starting an operation sets its state whatever the tunnel
        // does, and stage reports do not end it. When it is done, tunnelUp decides between
        // Connected and Idle. The limit flow likewise holds its state until it closes, and nothing
        // leads out of SignedOut.
        QTest::addColumn<S>("from");
        QTest::addColumn<E>("event");
        QTest::addColumn<bool>("tunnelUp");
        QTest::addColumn<S>("to");
        const auto row = [](const char *tag, S from, E event, bool up, S to) {
            QTest::newRow(tag) << from << event << up << to;
        };
        row("start-up", S::Idle, E::Load, false, S::Loading);
        row("reload while connected", S::Connected, E::Load, true, S::Loading);
        row("start-up done, no tunnel", S::Loading, E::Done, false, S::Idle);
        row("start-up done, tunnel up", S::Loading, E::Done, true, S::Connected);
        row("tap to connect", S::Idle, E::Connect, false, S::Connecting);
        // A connect is done once the tunnel has been asked for, which is normally before it is up.
        // The state falls back to Idle and becomes Connected with a later stage report.
        row("connect asked, tunnel on its way", S::Connecting, E::Done, false, S::Idle);
        row("tunnel up during the connect", S::Connecting, E::StageMoved, true, S::Connecting);
        row("tunnel reports connected", S::Idle, E::StageMoved, true, S::Connected);
        row("no device slot", S::Connecting, E::LimitHit, false, S::LimitReached);
        row("limit flow open, tunnel moves", S::LimitReached, E::StageMoved, true, S::LimitReached);
        row("limit flow closed", S::LimitReached, E::Done, false, S::Idle);
        row("tap to disconnect", S::Connected, E::Disconnect, true, S::Disconnecting);
        row("disconnect asked, still up", S::Disconnecting, E::Done, true, S::Connected);
        row("disconnected", S::Connected, E::StageMoved, false, S::Idle);
        row("switch while connected", S::Connected, E::Switch, true, S::Switching);
        row("switch while idle", S::Idle, E::Switch, false, S::Switching);
        row("switch done, up there", S::Switching, E::Done, true, S::Connected);
        // A switch takes the tunnel down on purpose, so a drop during it must not look like the
        // end of the operation.
        row("drop while switching", S::Switching, E::StageMoved, false, S::Switching);
        row("signed out while loading", S::Loading, E::SessionEnded, false, S::SignedOut);
        row("signed out while connected", S::Connected, E::SessionEnded, true, S::SignedOut);
        row("nothing starts after signing out", S::SignedOut, E::Connect, false, S::SignedOut);
        row("an operation ending after signing out", S::SignedOut, E::Done, true, S::SignedOut);
        row("a stage after signing out", S::SignedOut, E::StageMoved, true, S::SignedOut);
    }

    // "Connect when started": once the start-up's load has ended, the chosen server is connected
    // as a tap would, but never over a tunnel that is up, a device-limit refusal (its prompt
    // would come instead) or a missing subscription.
    void connectWhenStarted_data()
    {
        QTest::addColumn<bool>("asked");
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("starts");
        QTest::newRow("asked") << true << u""_qs << 1;
        QTest::newRow("not asked") << false << u""_qs << 0;
        QTest::newRow("tunnel already up") << true << u"up"_qs << 0;
        QTest::newRow("no device slot") << true << u"403"_qs << 0;
        QTest::newRow("no subscription") << true << u"402"_qs << 0;
    }

    void connectWhenStarted()
    {
        QFETCH(bool, asked);
        QFETCH(QString, situation);
        serve(3);
        if (situation == u"up")
            tunnelAlreadyUp();
        const Response refusal = Response::json(situation == u"403" ? 403 : 402, R"({"error":"refused"})");
        if (situation == u"403" || situation == u"402") {
            m_server->setResponse("GET", configTarget(std::nullopt), refusal);
            for (int id = 1; id <= 3; ++id)
                m_server->setResponse("GET", configTarget(id), refusal);
        }
        open(asked);
        // A connect begins in the turn the load ends in: one that has not is none.
        const qsizetype configRequests = targets().count(configTarget(servers()->selectedId()));
        QTest::qWait(50);
        QTEST(int(m_tunnel->starts.size()), "starts");
        if (m_tunnel->starts.isEmpty()) {
            QCOMPARE(m_connection->state(), ConnectionController::State::Idle);
            QCOMPARE(targets().count(configTarget(servers()->selectedId())), configRequests);
        }
        QCOMPARE(m_tunnel->stops, 0);           // a tunnel that is up stays up
        QCOMPARE(m_flows.recoveries, 0);         // no prompt the user did not ask for
        if (m_tunnel->starts.isEmpty())
            return;
        // The same road as a tap: the chosen server's configuration, then the start.
        QCOMPARE(targets().last(), configTarget(servers()->selectedId()));
        QCOMPARE(m_tunnel->starts.last().serverAddress, u"192.0.2.1:51820"_qs);
        m_tunnel->report(TunnelStage::Connecting);
        m_tunnel->report(TunnelStage::Connected);
        QTRY_COMPARE(m_connection->state(), ConnectionController::State::Connected);
        // A reload later is no start.
        test::await(m_connection->reloadTask());
        QCOMPARE(m_tunnel->starts.size(), 1);
    }

    // The picker's round trips: one round after the list loads, one at once and every eleven
    // seconds while the picker is open, never two at a time, none once it has closed. Echoes
    // sent while a tunnel is up went through it, except to the tunnel's own endpoint.
    void latencyRoundsFollowTheListAndThePicker()
    {
        test::ScriptedLatencyProbe probe;
        probe.figures = {{u"198.51.100.1"_qs, 41.6}, {u"198.51.100.2"_qs, 12.2}};
        probe.hold = true;
        serve(3);
        open(false, &probe);
        QTRY_COMPARE(probe.rounds.size(), 1);
        QCOMPARE(probe.rounds[0], (QStringList{u"198.51.100.1"_qs, u"198.51.100.2"_qs, u"198.51.100.3"_qs}));
        LatencyMeter *meter = m_connection->latencyMeter();
        // The picker opens while the first round still runs: its round follows that one.
        meter->setWatching(true);
        m_clock->advance(LatencyMeter::kRoundEvery);
        QCOMPARE(probe.rounds.size(), 1);
        probe.release();
        QTRY_COMPARE(probe.rounds.size(), 2);
        probe.hold = false;
        probe.release();
        QTRY_VERIFY(!meter->measuring());
        QCOMPARE(probe.mostAtOnce, 1);
        ServerListModel *list = servers();
        auto textOf = [list](int row) { return list->data(list->index(row), ServerListModel::LatencyTextRole).toString(); };
        QCOMPARE(textOf(0), u"42 ms"_qs);
        QCOMPARE(textOf(1), u"12 ms"_qs);
        QCOMPARE(textOf(2), u"—"_qs); // no answer
        QCOMPARE(list->data(list->index(2), ServerListModel::LatencyRole).toDouble(), -1.0);

        m_clock->advance(LatencyMeter::kRoundEvery);
        QTRY_COMPARE(probe.rounds.size(), 3);
        QTRY_VERIFY(!meter->measuring());
        // A round that could measure nothing keeps the figures known.
        probe.unavailable = true;
        m_clock->advance(LatencyMeter::kRoundEvery);
        QTRY_COMPARE(probe.rounds.size(), 4);
        QTRY_VERIFY(!meter->measuring());
        QCOMPARE(textOf(0), u"42 ms"_qs);
        probe.unavailable = false;

        // Through the tunnel: every figure but the chosen server's, whose endpoint the tunnel
        // runs to (192.0.2.1 in its configuration, its own host in the list).
        probe.figures.insert(u"198.51.100.3"_qs, 3);
        connectTunnel();
        QTRY_COMPARE(m_connection->stage(), TunnelStage::Connected);
        m_clock->advance(LatencyMeter::kRoundEvery);
        QTRY_COMPARE(probe.rounds.size(), 5);
        QTRY_VERIFY(!meter->measuring());
        const int chosen = servers()->selectedRow();
        for (int row = 0; row < 3; ++row)
            QCOMPARE(list->data(list->index(row), ServerListModel::ThroughTunnelRole).toBool(), row != chosen);

        meter->setWatching(false);
        m_clock->advance(30s);
        QTest::qWait(20);
        QCOMPARE(probe.rounds.size(), 5);
        // A new list is measured once more.
        test::await(m_connection->reloadTask());
        QTRY_COMPARE(probe.rounds.size(), 6);
    }

    // A list longer than the probe takes at once (the helper's 64 hosts) is measured a part a
    // round, in turn, so that every row gets its figure; a new list starts from its top. A
    // fault other than "nothing measurable" is told, and the next round still runs.
    void latencyRoundsTakeALongListInTurn()
    {
        test::ScriptedLatencyProbe probe;
        probe.limit = 2;
        probe.figures = {{u"198.51.100.1"_qs, 10}, {u"198.51.100.2"_qs, 20}, {u"198.51.100.3"_qs, 30}};
        serve(3);
        open(false, &probe);
        QTRY_COMPARE(probe.rounds.size(), 1);
        LatencyMeter *meter = m_connection->latencyMeter();
        QTRY_VERIFY(!meter->measuring());
        QCOMPARE(probe.rounds[0], (QStringList{u"198.51.100.1"_qs, u"198.51.100.2"_qs}));
        meter->setWatching(true);
        QTRY_COMPARE(probe.rounds.size(), 2);
        QTRY_VERIFY(!meter->measuring());
        QCOMPARE(probe.rounds[1], (QStringList{u"198.51.100.3"_qs, u"198.51.100.1"_qs}));
        ServerListModel *list = servers();
        for (int row = 0; row < 3; ++row)
            QCOMPARE(list->data(list->index(row), ServerListModel::LatencyTextRole).toString(),
                     u"%1 ms"_qs.arg((row + 1) * 10));

        probe.failHard = true;
        m_clock->advance(LatencyMeter::kRoundEvery);
        QTRY_COMPARE(probe.rounds.size(), 3);
        QTRY_VERIFY(!meter->measuring());
        probe.failHard = false;
        m_clock->advance(LatencyMeter::kRoundEvery);
        QTRY_COMPARE(probe.rounds.size(), 4);
        QTRY_VERIFY(!meter->measuring());

        test::await(m_connection->reloadTask());
        QTRY_COMPARE(probe.rounds.size(), 5);
        QCOMPARE(probe.rounds[4], (QStringList{u"198.51.100.1"_qs, u"198.51.100.2"_qs}));
    }

    void latencyText_data()
    {
        QTest::addColumn<double>("ms"); // negative: none
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << -1.0 << u"—"_qs;
        QTest::newRow("under half") << 0.3 << u"<1 ms"_qs;
        QTest::newRow("rounded up") << 20.5 << u"21 ms"_qs;
        QTest::newRow("rounded down") << 79.4 << u"79 ms"_qs;
    }

    void latencyText()
    {
        QFETCH(double, ms);
        QTEST(ServerListModel::latencyText(ms < 0 ? std::nullopt : std::optional(ms)), "text");
    }

    // The picker's orders: the list's own; nearest first with the unknown last; least loaded
    // first with offline servers last. Ties keep the list's order.
    void pickerOrders()
    {
        ServerListModel list;
        auto server = [](qint64 id, bool online, qint64 peers, const char *endpoint) {
            ServerInfo s;
            s.id = id;
            s.name = u"s-%1"_qs.arg(id);
            s.online = online;
            s.activePeers = peers;
            s.endpoint = QString::fromLatin1(endpoint);
            return s;
        };
        list.setServers({server(1, true, 80, "a.example:1"), server(2, false, 5, "b.example:1"),
                         server(3, true, 5, "c.example:1"), server(4, true, 80, ""), server(5, true, 20, "e.example:1")});
        list.setLatencies({{u"a.example"_qs, {30.0, false}}, {u"b.example"_qs, {std::nullopt, false}},
                           {u"c.example"_qs, {30.0, false}}, {u"e.example"_qs, {9.5, false}}});
        list.select(3);
        ServerSortModel sorted(&list);
        auto ids = [&sorted] {
            QList<qint64> out;
            for (int row = 0; row < sorted.rowCount(); ++row)
                out.append(sorted.data(sorted.index(row, 0), ServerListModel::IdRole).toLongLong());
            return out;
        };
        QCOMPARE(ids(), (QList<qint64>{1, 2, 3, 4, 5}));
        QCOMPARE(sorted.selectedRow(), 2);
        QSignalSpy selectedMoved(&sorted, &ServerSortModel::selectedRowChanged);
        sorted.setOrder(ServerSortModel::Order::ByLatency);
        QCOMPARE(ids(), (QList<qint64>{5, 1, 3, 2, 4}));
        QCOMPARE(sorted.selectedRow(), 2);
        QVERIFY(!selectedMoved.isEmpty());
        // A new round moves the rows, but not while the picker is open: then only choosing an
        // order (again) does.
        list.setLatencies({{u"c.example"_qs, {2.0, false}}});
        QCOMPARE(ids(), (QList<qint64>{3, 5, 1, 2, 4}));
        sorted.setHeld(true);
        list.setLatencies({{u"a.example"_qs, {1.0, false}}});
        QCOMPARE(ids(), (QList<qint64>{3, 5, 1, 2, 4}));
        sorted.setOrder(ServerSortModel::Order::ByLoad);
        QCOMPARE(ids(), (QList<qint64>{3, 5, 1, 4, 2}));
        sorted.setOrder(ServerSortModel::Order::ByLatency);
        QCOMPARE(ids(), (QList<qint64>{1, 3, 5, 2, 4}));
        sorted.setHeld(false);
        list.setLatencies({{u"e.example"_qs, {0.5, false}}});
        QCOMPARE(ids(), (QList<qint64>{5, 1, 3, 2, 4}));

        // A list sorted by round trip before it had any figure takes its first ones, held or not.
        ServerListModel fresh;
        fresh.setServers({server(1, true, 1, "a.example:1"), server(2, true, 1, "b.example:1")});
        ServerSortModel rows(&fresh);
        rows.setOrder(ServerSortModel::Order::ByLatency);
        rows.setHeld(true);
        fresh.setLatencies({{u"b.example"_qs, {5.0, false}}, {u"a.example"_qs, {9.0, false}}});
        QCOMPARE(rows.data(rows.index(0, 0), ServerListModel::IdRole).toLongLong(), 2);
        fresh.setLatencies({{u"a.example"_qs, {1.0, false}}}); // now it holds
        QCOMPARE(rows.data(rows.index(0, 0), ServerListModel::IdRole).toLongLong(), 2);
    }

    // "Connect when started" at a log-in whose network comes a moment later: the start-up load
    // cannot reach the backend, is tried again every five seconds, and the connect follows
    // the first load that ends well; a backend that stays away lets the wish lapse.
    void connectWhenStartedWaitsForTheNetwork()
    {
        serve(2);
        m_server->pauseListening();
        m_clock->setHeld(true);
        open(true);
        QVERIFY(!m_connection->error().isEmpty());
        QTRY_COMPARE(m_clock->waits().count(ConnectionController::kStartRetryEvery), qsizetype(1));
        QCOMPARE(m_tunnel->starts.size(), 0);
        m_server->resumeListening();
        m_clock->releaseHeldWaits();
        QTRY_COMPARE(m_tunnel->starts.size(), 1);
        QVERIFY(m_connection->error().isEmpty());
    }

    // While the start-up's connect waits for the network, what the user does comes first: a
    // connect and a disconnect of their own, or the setting turned off, leave the tunnel down
    // when the backend comes back.
    void connectWhenStartedYieldsToTheUser_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<int>("starts");
        QTest::newRow("nothing") << u""_qs << 1;
        QTest::newRow("the user connected and disconnected") << u"tapped"_qs << 1;
        QTest::newRow("the setting turned off") << u"setting off"_qs << 0;
    }

    void connectWhenStartedYieldsToTheUser()
    {
        QFETCH(QString, meanwhile);
        QTemporaryDir dir;
        UserSettings settings(std::make_unique<QSettings>(dir.filePath(u"settings.ini"_qs), QSettings::IniFormat));
        settings.setConnectWhenStarted(true);
        serve(2);
        m_server->pauseListening();
        m_clock->setHeld(true);
        open(true, nullptr, &settings);
        QTRY_COMPARE(m_clock->waits().count(ConnectionController::kStartRetryEvery), qsizetype(1));
        m_server->resumeListening();
        if (meanwhile == u"tapped") {
            connectTunnel();
            QTRY_COMPARE(m_connection->state(), ConnectionController::State::Connected);
            test::await(m_connection->toggleConnectionTask());
            m_tunnel->report(TunnelStage::Disconnected);
            QTRY_COMPARE(m_connection->state(), ConnectionController::State::Idle);
        } else if (meanwhile == u"setting off") {
            settings.setConnectWhenStarted(false);
        }
        m_clock->releaseHeldWaits();
        QFETCH(int, starts);
        if (meanwhile.isEmpty()) {
            QTRY_COMPARE(int(m_tunnel->starts.size()), starts);
            return;
        }
        // Time for a reload and a connect of the start's, had it gone on.
        QTest::qWait(200);
        QTRY_VERIFY(!m_connection->busy());
        QCOMPARE(int(m_tunnel->starts.size()), starts);
    }

    // The start's connect goes to the server last connected to while the list still has it
    // online; else to the random pick, or to an online server in place of an offline one.
    void connectWhenStartedPicksAnOnlineServer_data()
    {
        QTest::addColumn<int>("last");         // 0: none kept
        QTest::addColumn<QList<int>>("online"); // of servers 1 to 3
        QTest::addColumn<QList<int>>("expected");
        QTest::newRow("the last one, online") << 2 << QList<int>{1, 2, 3} << QList<int>{2};
        QTest::newRow("the last one, offline") << 2 << QList<int>{1, 3} << QList<int>{1, 3};
        QTest::newRow("the last one, gone") << 9 << QList<int>{1, 2, 3} << QList<int>{1, 2, 3};
        QTest::newRow("none kept, one online") << 0 << QList<int>{3} << QList<int>{3};
    }

    void connectWhenStartedPicksAnOnlineServer()
    {
        QFETCH(int, last);
        QFETCH(QList<int>, online);
        QFETCH(QList<int>, expected);
        QTemporaryDir dir;
        UserSettings settings(std::make_unique<QSettings>(dir.filePath(u"settings.ini"_qs), QSettings::IniFormat));
        settings.setConnectWhenStarted(true);
        if (last)
            settings.setLastServerId(last);
        serve(3);
        QByteArray list;
        for (int id = 1; id <= 3; ++id)
            list += QJsonDocument(QJsonObject{{u"id"_qs, id},
                                              {u"name"_qs, u"japan-%1"_qs.arg(id)},
                                              {u"online"_qs, online.contains(id)},
                                              {u"active_peers"_qs, 1},
                                              {u"endpoint"_qs, u"198.51.100.%1:51820"_qs.arg(id)}})
                            .toJson(QJsonDocument::Compact)
                    + (id < 3 ? "," : "");
        m_server->setResponse("GET", "/api/v1/servers", Response::json(200, "{\"servers\":[" + list + "]}"));
        // Tried several times: a random pick that happens to land right proves nothing alone.
        for (int run = 0; run < 4; ++run) {
            open(true, nullptr, &settings);
            QTRY_COMPARE(int(m_tunnel->starts.size()), run + 1);
            const auto chosen = servers()->selectedId();
            QVERIFY(chosen && expected.contains(int(*chosen)));
            QCOMPARE(targets().last(), configTarget(chosen));
            m_tunnel->report(TunnelStage::Connected);
            QCOMPARE(settings.lastServerId(), chosen);
            test::await(m_connection->toggleConnectionTask()); // down again for the next run
            settings.setLastServerId(last ? last : 99);
            m_screen.reset();
            m_connection.reset();
        }
    }

    // A tunnel found up at start runs to a server the random pick knows nothing of: it is not
    // kept as the one last connected to.
    void aTunnelFoundAtStartIsNotTheLastServer()
    {
        QTemporaryDir dir;
        UserSettings settings(std::make_unique<QSettings>(dir.filePath(u"settings.ini"_qs), QSettings::IniFormat));
        settings.setLastServerId(2);
        serve(3);
        tunnelAlreadyUp();
        open(false, nullptr, &settings);
        m_tunnel->report(TunnelStage::Connected);
        QCOMPARE(settings.lastServerId(), std::optional<qint64>(2));
    }

    void connectWhenStartedLapses()
    {
        serve(2);
        m_server->pauseListening();
        open(true);
        QTRY_COMPARE_WITH_TIMEOUT(m_clock->waits().count(ConnectionController::kStartRetryEvery),
                                  qsizetype(ConnectionController::kStartRetries), 15000);
        QTRY_VERIFY(!m_connection->busy());
        QTest::qWait(50);
        m_server->resumeListening();
        test::await(m_connection->reloadTask());
        QVERIFY(m_connection->hasConfig());
        QTest::qWait(50);
        QCOMPARE(m_tunnel->starts.size(), 0);
    }

    void stateTransitions()
    {
        using S = ConnectionController::State;
        QFETCH(S, from);
        QFETCH(ConnectionController::Event, event);
        QFETCH(bool, tunnelUp);
        QFETCH(S, to);
        QCOMPARE(ConnectionController::next(from, event, tunnelUp), to);
        // Busy exactly while an operation of the user's is under way.
        const QList<S> busy{S::Loading, S::Connecting, S::Switching, S::Disconnecting};
        // LimitReached is not busy although its flow is open, so the button is free while the
        // dialogs show. Idle, Connected and SignedOut are not busy either.
        QCOMPARE(ConnectionController::isBusy(to), busy.contains(to));
    }

    // The controller walks the table as a tap connects and disconnects.
    void stateFollowsTapsAndStages()
    {
        using S = ConnectionController::State;
        serve(1);
        open();
        QCOMPARE(m_connection->state(), S::Idle);
        QList<S> seen;
        connect(m_connection.get(), &ConnectionController::stateChanged, this,
                [&] { seen.append(m_connection->state()); });
        test::await(m_connection->toggleConnectionTask());
        // The tap's task ends when the start has been accepted, before any stage is reported, so
        // Connected is not in the list. The connecting stage that follows changes nothing; just
        // the connected one does.
        QCOMPARE(seen, (QList<S>{S::Connecting, S::Idle}));
        m_tunnel->report(TunnelStage::Connecting);
        QCOMPARE(m_connection->state(), S::Idle);
        m_tunnel->report(TunnelStage::Connected);
        QCOMPARE(m_connection->state(), S::Connected);
        seen.clear();
        test::await(m_connection->toggleConnectionTask());
        // The states after the first are left open, since the stage report and the end of the
        // operation both move the state. What counts is that it begins with Disconnecting and
        // settles on Idle.
        QCOMPARE(seen.first(), S::Disconnecting);
        QCOMPARE(m_connection->stage(), TunnelStage::Disconnected);
        QCOMPARE(m_connection->state(), S::Idle);
    }

    // What the user can do, from the stage, the busy flag and the configuration.
    void screenStateTable_data()
    {
        // The last four columns are the expected answer. A connected tunnel can be switched off
        // even while busy and never shows progress. While connecting or authenticating the button
        // is off, and in the remaining stages it is on unless busy. The rings show for connected,
        // connecting and authenticating.
        QTest::addColumn<TunnelStage>("stage");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("config");
        QTest::addColumn<bool>("loadingOnly");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("progress");
        QTest::addColumn<bool>("rings");
        const QList<TunnelStage> others{TunnelStage::Disconnected, TunnelStage::Preparing, TunnelStage::Reconnect,
                                        TunnelStage::WaitingConnection, TunnelStage::Disconnecting,
                                        TunnelStage::NoConnection, TunnelStage::Denied, TunnelStage::Exiting};
        // All combinations are covered: 2 × 2 settings of the flags times 11 stages make 44 rows,
        // each tagged with its stage and flags so that a failure names its case.
        for (bool config : {true, false}) {
            for (bool busy : {false, true}) {
                const QByteArray tag = QByteArray(busy ? "busy" : "idle") + (config ? ", config" : ", no config");
                // Loading takes over the screen just when there is nothing else to show: with a
                // configuration already there, a busy connection keeps the normal view.
                const bool loading = busy && !config;
                QTest::newRow("connected, " + tag) << TunnelStage::Connected << busy << config << loading << true << false << true;
                for (TunnelStage s : {TunnelStage::Connecting, TunnelStage::Authenticating})
                    QTest::newRow(tunnelStageName(s).toLatin1() + ", " + tag) << s << busy << config << loading << false << busy << true;
                for (TunnelStage s : others)
                    QTest::newRow(tunnelStageName(s).toLatin1() + ", " + tag) << s << busy << config << loading << !busy << busy << false;
            }
        }
    }

    void screenStateTable()
    {
        QFETCH(TunnelStage, stage);
        QFETCH(bool, busy);
        QFETCH(bool, config);
        QFETCH(bool, loadingOnly);
        QFETCH(bool, enabled);
        QFETCH(bool, progress);
        QFETCH(bool, rings);
        QCOMPARE(VpnScreenController::screenState(stage, busy, config), (State{loadingOnly, enabled, progress, rings}));
    }
};

// Runs on a QCoreApplication, so neither a window nor a display is needed.
QTEST_GUILESS_MAIN(TestConnectionController)
#include "tst_connection_controller.moc"
