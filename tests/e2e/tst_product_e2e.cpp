// The whole road, for real: sign in to the development backend, fetch a configuration it
// issues for this device, bring the WireGuard tunnel up against the peer the backend added
// to its interface, watch the device event stream, and see the tunnel cut the moment
// another device removes this one. Two network namespaces; needs root, elsewhere it skips.
#include "app/controllers/app_device_flows.h"
#include "app/controllers/devices_sheet_controller.h"
#include "app/controllers/vpn_screen_controller.h"
#include "core/services/api_client.h"
#include "core/services/auth_service.h"
#include "core/services/config_parser.h"
#include "core/services/device_session_monitor.h"
#include "core/services/system_clock.h"
#include "core/services/vpn_service.h"
#include "fixtures/guarded_test.h"
#include "fixtures/in_memory_secure_store.h"
#include "fixtures/scripted_ui_host.h"
#include "fixtures/task_helpers.h"
#include "fixtures/time_limits.h"
#include "netns_commands.h"
#include "platform/helper_tunnel_controller.h"
#include "common/icmp_echo.h"
#include "platform/icmp_latency_probe.h"
#include "app/session/server_list_model.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

using namespace tirvo;
using namespace tirvo::test;

namespace {

const QString kOrigin = QStringLiteral("https://192.0.2.1:8443");

// One desktop of the account, its services put together as the application does.
struct Desktop
{
    Desktop(const QList<QSslCertificate> &ca, const QString &helperSocket, const QString &deviceId,
            const QString &deviceName)
        : api(kOrigin, ca),
          auth(&api, &store, &clock),
          controller(helperSocket, &clock),
          vpn(&store, &clock, [this] { return &controller; }, kOrigin, QStringLiteral("mn.tirvo.vpn.tunnel"))
    {
        api.setDeviceId(deviceId);
        api.setDeviceName(deviceName);
    }

    // Signs in as the sample account and opens the main screen, on an online server (the
    // pick is random, and the backend refuses its one offline sample server).
    std::unique_ptr<ConnectionController> signInAndOpen(std::function<void()> onLogout = [] {},
                                                       DeviceFlows *flows = nullptr, LatencyProbe *probe = nullptr)
    {
        test::await(auth.login(u"demo@tirvo.mn"_qs, u"tirvo-demo-2026"_qs));
        ConnectionController::Services services{&auth, &api, &vpn, &clock, &ui, u"https://tirvo.example"_qs,
                                                std::move(onLogout), flows};
        services.latencyProbe = probe;
        auto screen = std::make_unique<ConnectionController>(std::move(services));
        screen->start();
        if (!QTest::qWaitFor([&] { return !screen->busy(); }, 10000))
            return nullptr;
        if (!screen->serverList()->selectedServer()->online)
            test::await(screen->switchServer(1));
        return screen;
    }

    SystemClock clock;
    test::InMemorySecureStore store;
    test::ScriptedUiHost ui;
    ApiClient api;
    AuthService auth;
    HelperTunnelController controller;
    VpnService vpn;
};

// The resident memory (KiB) and the open descriptors of a process.
struct Footprint
{
    qint64 residentKiB = 0;
    qint64 descriptors = 0;
    QStringList targets; // what each descriptor is open on, sorted
    qint64 heapInUseKiB = 0; // this process only: what its allocations hold
};

Footprint footprintOf(qint64 pid)
{
    Footprint f;
    QFile status(u"/proc/%1/status"_qs.arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                f.residentKiB = line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    const QDir fds(u"/proc/%1/fd"_qs.arg(pid));
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
        f.targets.append(QFile::symLinkTarget(fds.filePath(fd))
                                 .remove(fds.path() + u'/')
                                 .replace(QRegularExpression(u"\\[\\d+\\]"_qs), u"[…]"_qs));
    f.targets.sort();
    f.descriptors = f.targets.size();
    return f;
}

// This process's footprint once the work of the last cycles has wound down. A watch that
// was stopped leaves its event stream to end at the backend's next line, and the backend's
// keep-alive comes every 15 s, so the reading waits that long first. Objects let go inside
// this test's nested waits are deleted as the application's own loop would have deleted
// them; the descriptors are read once they have stopped changing; and the allocator first
// hands back the pages it merely keeps for later. What stays is what the client holds.
Footprint settledOwnFootprint()
{
    QTest::qWait(16000);
    qint64 last = -1;
    int steady = 0;
    for (int i = 0; i < 100 && steady < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTest::qWait(200);
        const qint64 now = footprintOf(QCoreApplication::applicationPid()).descriptors;
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    malloc_trim(0);
    Footprint f = footprintOf(QCoreApplication::applicationPid());
    f.heapInUseKiB = qint64(mallinfo2().uordblks / 1024);
    return f;
}

int settingOr(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

} // namespace

class TestProductEndToEnd : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QProcess m_backend;
    QProcess m_helper;
    QByteArray m_journal; // the helper's standard error, also passed on to ours
    QList<QSslCertificate> m_ca;
    QString m_socket;
    int m_ownNamespace = -1;
    QStringList m_hostFiles; // this machine's files the tools would write, before the run

    void startHelper()
    {
        QFile::remove(m_socket); // a killed helper leaves it; its appearance says this one listens
        m_helper.start(u"nsenter"_qs, enter(kClientNs)
                               + QStringList{QStringLiteral(TIRVO_TUNNELD), "--socket", m_socket, "--config-dir",
                                             m_dir.filePath(u"tunnels"_qs), "--state-dir", m_dir.filePath(u"state"_qs),
                                             "--allow-uid", "0"});
        QVERIFY(m_helper.waitForStarted());
        QVERIFY(waitForSocket(m_socket, m_helper));
    }

private slots:
    void initTestCase()
    {
        if (geteuid() != 0)
            QSKIP("needs root for network namespaces and WireGuard (CI runs as root)");
        QVERIFY(m_dir.isValid());
        m_hostFiles = hostFilesTheToolsWrite();
        const Run up = labUp(m_dir.path());
        QVERIFY2(up.exitCode == 0, qPrintable(up.output));
        // The backend gives devices addresses in 10.8.0.0/24; the server routes them back.
        QCOMPARE(run(u"ip"_qs, {"-n", kServerNs, "route", "add", "10.8.0.0/24", "dev", "wg-e2e"}).exitCode, 0);

        QCOMPARE(QProcess::execute(QStringLiteral(TIRVO_SOURCE_DIR "/scripts/dev-cert"),
                                   {m_dir.filePath(u"ca"_qs), u"IP:192.0.2.1"_qs}),
                 0);
        m_ca = QSslCertificate::fromPath(m_dir.filePath(u"ca/ca.pem"_qs));
        QVERIFY(!m_ca.isEmpty());

        m_backend.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_backend.start(u"nsenter"_qs, enter(kServerNs)
                                + QStringList{QStringLiteral(TIRVO_DEVBACKEND), "serve", "--accounts",
                                              QStringLiteral(TIRVO_SOURCE_DIR "/tools/devbackend/sample-accounts.json"),
                                              "--cert", m_dir.filePath(u"ca/server.pem"_qs), "--key",
                                              m_dir.filePath(u"ca/server.key"_qs), "--address", "192.0.2.1", "--port",
                                              "8443", "--admin-port", "18444", "--wg-interface", "wg-e2e", "--endpoint",
                                              "192.0.2.1:51820"});
        QVERIFY(m_backend.waitForStarted());

        m_socket = m_dir.filePath(u"helper.sock"_qs);
        connect(&m_helper, &QProcess::readyReadStandardError, this, [this] {
            const QByteArray chunk = m_helper.readAllStandardError();
            m_journal += chunk;
            std::fwrite(chunk.constData(), 1, std::size_t(chunk.size()), stderr);
        });
        startHelper();

        // This process joins the client's namespace before any network thread exists, so that
        // the backend client reaches the server over the veth like a real device would.
        m_ownNamespace = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(qPrintable(u"/run/netns/"_qs + kClientNs), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0 && m_ownNamespace >= 0);
        QCOMPARE(::setns(fd, CLONE_NEWNET), 0);
        ::close(fd);

        // The backend is ready once it accepts connections.
        QTRY_VERIFY_WITH_TIMEOUT(
                [] {
                    QTcpSocket probe;
                    probe.connectToHost(u"192.0.2.1"_qs, 8443);
                    return probe.waitForConnected(200);
                }(),
                10000);
    }

    void cleanupTestCase()
    {
        if (geteuid() != 0)
            return;
        for (QProcess *p : {&m_helper, &m_backend}) {
            p->terminate();
            if (!p->waitForFinished(10000))
                p->kill();
        }
        // Out of the client's namespace first: taking it down ends every process inside.
        if (m_ownNamespace >= 0) {
            ::setns(m_ownNamespace, CLONE_NEWNET);
            ::close(m_ownNamespace);
        }
        labDown();
        // Everything the tunnels' name servers and engines wrote stayed in the namespaces.
        QCOMPARE(hostFilesTheToolsWrite(), m_hostFiles);
    }

    void signInConnectAndGetCutOffWhenRemoved()
    {
        SystemClock clock;
        test::InMemorySecureStore store;
        ApiClient phone(kOrigin, m_ca);
        phone.setDeviceId(u"11111111-1111-4111-8111-111111111111"_qs);
        phone.setDeviceName(u"lab-pc"_qs);
        HelperTunnelController controller(m_socket, &clock);
        VpnService vpn(&store, &clock, [&] { return &controller; }, kOrigin, u"mn.tirvo.vpn.tunnel"_qs);
        QList<DeviceSessionEndReason> ended;
        DeviceSessionMonitor monitor(&phone, &vpn, &clock, [&](DeviceSessionEndReason r) { ended.append(r); });

        const AuthSession session = test::await(phone.login(u"demo@tirvo.mn"_qs, u"tirvo-demo-2026"_qs));
        const ServerVpnConfig issued = test::await(phone.fetchVpnConfig(session.token, 1));
        const VpnConfig config = ConfigParser::parse(issued.config, u"VPN ("_qs + session.email + u")"_qs);
        test::await(vpn.connect(config));
        QTRY_COMPARE_WITH_TIMEOUT(vpn.currentStage(), TunnelStage::Connected, 15000);
        QCOMPARE(in(kClientNs, {"ping", "-c1", "-W2", "203.0.113.1"}).exitCode, 0);
        // The tunnel's name server is the namespace's, and this machine's stays as it was.
        QVERIFY(in(kClientNs, {"cat", "/etc/resolv.conf"}).output.contains(u"nameserver 10.8.0.1"));
        QCOMPARE(hostFilesTheToolsWrite(), m_hostFiles);

        // The backend added this device's peer to its interface.
        const QString privateKey = config.wgQuickConfig.section(u"PrivateKey = "_qs, 1).section(u'\n', 0, 0);
        const QString publicKey = run(u"wg"_qs, {"pubkey"}, privateKey.toLatin1() + '\n').output.trimmed();
        QVERIFY(in(kServerNs, {"wg", "show", "wg-e2e", "peers"}).output.contains(publicKey));

        monitor.start(session.token);
        QTest::qWait(300);

        // Another device of the account removes this one.
        ApiClient laptop(kOrigin, m_ca);
        laptop.setDeviceId(u"22222222-2222-4222-8222-222222222222"_qs);
        const QString laptopToken = test::await(laptop.login(u"demo@tirvo.mn"_qs, u"tirvo-demo-2026"_qs)).token;
        test::await(laptop.deleteDevice(laptopToken, phone.deviceId().value()));

        QTRY_COMPARE_WITH_TIMEOUT(ended, QList<DeviceSessionEndReason>{DeviceSessionEndReason::Revoked}, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(vpn.currentStage(), TunnelStage::Disconnected, 15000);
        QVERIFY(in(kClientNs, {"ip", "link", "show", "wg0"}).exitCode != 0);
        QVERIFY(!in(kServerNs, {"wg", "show", "wg-e2e", "peers"}).output.contains(publicKey));
        // wireguard-go's notice that the kernel's WireGuard would serve better stays out of the
        // helper's journal: the helper chose the engine itself.
        QVERIFY2(!m_journal.contains("first class support"), m_journal.constData());
    }

    // The same road through the main screen's controller: sign in, connect with one tap, a
    // rising clock and real rates, another server, then a revocation from the backend's
    // admin surface cuts the tunnel with the message, and the user stays signed in.
    void throughTheMainScreenController()
    {
        const QString deviceId = u"33333333-3333-4333-8333-333333333333"_qs;
        Desktop desktop(m_ca, m_socket, deviceId, u"lab-desktop"_qs);
        auto &[clock, store, ui, api, auth, controller, vpn] = desktop;
        int signedOut = 0;
        // The picker's round trips as the client measures them: this process may not open
        // ping sockets (root's group is outside ping_group_range here, as on Debian), so the
        // helper measures from the laboratory's client namespace.
        IcmpLatencyProbe probe(m_socket);
        const auto screen = desktop.signInAndOpen([&] { ++signedOut; }, nullptr, &probe);
        QVERIFY(screen);
        QCOMPARE(screen->serverList()->servers().size(), 4);
        QVERIFY2(screen->hasConfig(), qPrintable(screen->error()));
        if (!icmp::pingSocketsAllowed()) {
            ServerListModel *rows = screen->serverList();
            const auto shown = [rows](int row) {
                return rows->data(rows->index(row), ServerListModel::LatencyTextRole).toString();
            };
            QTRY_VERIFY_WITH_TIMEOUT(shown(0).endsWith(u" ms"_qs), 5000);
            qInfo("round trip to %s through the helper: %s", qPrintable(rows->servers().at(0).endpoint),
                  qPrintable(shown(0)));
        } else {
            qInfo("ping sockets are open to this process: its echoes would leave the host's own namespace");
        }

        screen->toggleConnection();
        QTRY_COMPARE_WITH_TIMEOUT(screen->stage(), TunnelStage::Connected, 15000);
        QCOMPARE(VpnScreenController::stageLabelOf(screen->stage()), u"Холболтын хугацаа"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(screen->sessionClock()->elapsedText() != u"00:00:00", 3000);
        // Traffic through the tunnel shows as a rate.
        QProcess ping;
        ping.start(u"nsenter"_qs, enter(kClientNs) + QStringList{"ping", "-c60", "-i0.05", "-s1200", "-W2", "203.0.113.1"});
        QTRY_VERIFY_WITH_TIMEOUT(screen->sessionClock()->downloadRate() > 0 && screen->sessionClock()->uploadRate() > 0, 5000);
        QVERIFY(screen->sessionClock()->downloadText() != u"0.00 Mbps");
        QVERIFY(ping.waitForFinished(10000));

        // Another online server: the tunnel goes down and comes up again, the clock restarts.
        const qint64 first = *screen->serverList()->selectedId();
        qint64 other = 0;
        for (const ServerInfo &s : screen->serverList()->servers()) {
            if (s.online && s.id != first)
                other = s.id;
        }
        QVERIFY(other != 0);
        test::await(screen->switchServer(other));
        QVERIFY2(screen->error().isEmpty(), qPrintable(screen->error()));
        QTRY_COMPARE_WITH_TIMEOUT(screen->stage(), TunnelStage::Connected, 15000);
        QVERIFY(screen->sessionClock()->elapsedMicros() < 2000000);
        QCOMPARE(in(kClientNs, {"ping", "-c1", "-W2", "203.0.113.1"}).exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT(screen->sessionMonitorWatching(), 5000);
        QTest::qWait(300);

        const Run revoked = in(kServerNs, {QStringLiteral(TIRVO_DEVBACKEND), "admin", "--admin-port", "18444", "revoke", deviceId});
        QVERIFY2(revoked.exitCode == 0, qPrintable(revoked.output));
        QTRY_COMPARE_WITH_TIMEOUT(screen->stage(), TunnelStage::Disconnected, 15000);
        QCOMPARE(screen->error(), u"Энэ төхөөрөмж бүртгэлээс хасагдсан тул VPN салгагдлаа."_qs);
        QVERIFY(ui.events.contains(u"notice: Энэ төхөөрөмж бүртгэлээс хасагдсан тул VPN салгагдлаа."_qs));
        QVERIFY(in(kClientNs, {"ip", "link", "show", "wg0"}).exitCode != 0);
        QCOMPARE(signedOut, 0);
        QVERIFY(auth.session().has_value());
    }

    // The helper is killed while the tunnel is up: the tunnel stays up, and the window never
    // calls it down; it says the service is unreachable and the tunnel may still be up, a tap
    // tries again and says the service is away; when the helper is back (3 s later, as a
    // supervisor would bring it), the window shows the tunnel the helper took over from its
    // record, with no tap; the next tap takes it down cleanly.
    void helperKilledWhileConnectedThenRestarted()
    {
        Desktop desktop(m_ca, m_socket, u"88888888-8888-4888-8888-888888888888"_qs, u"restart-desktop"_qs);
        auto &[clock, store, ui, api, auth, controller, vpn] = desktop;
        const auto screen = desktop.signInAndOpen();
        QVERIFY(screen);
        VpnScreenController view(screen.get(), &ui);
        view.start();
        const QString resolver = in(kClientNs, {"cat", "/etc/resolv.conf"}).output;
        const QString routes = in(kClientNs, {"ip", "route", "show"}).output;
        screen->toggleConnection();
        QTRY_COMPARE_WITH_TIMEOUT(screen->stage(), TunnelStage::Connected, scaled(15000));
        const int eventsBefore = int(ui.events.size());
        QStringList labels; // every stage label the window showed from the kill on
        connect(&view, &VpnScreenController::stageChanged, this, [&] { labels.append(view.stageLabel()); });

        m_helper.kill();
        QVERIFY(m_helper.waitForFinished(5000));
        const QString lost = u"VPN үйлчилгээтэй холболт тасарлаа. VPN асаалттай хэвээр байж магадгүй."_qs;
        QTRY_VERIFY_WITH_TIMEOUT(screen->serviceLost(), scaled(5000));
        QCOMPARE(view.stageLabel(), u"Төлөв тодорхойгүй"_qs);
        QCOMPARE(screen->error(), lost);
        QVERIFY(ui.events.contains(u"notice: "_qs + lost));
        QCOMPARE(in(kClientNs, {"ip", "link", "show", "wg0"}).exitCode, 0); // the kernel keeps it
        QCOMPARE(in(kClientNs, {"ping", "-c1", "-W2", "203.0.113.1"}).exitCode, 0);
        QVERIFY(screen->canToggle());
        // A tap while the helper is away tries again, and says so.
        test::await(screen->toggleConnectionTask());
        QCOMPARE(ui.events.last(), u"notice: VPN үйлчилгээ ажиллахгүй байна."_qs);
        QVERIFY(screen->serviceLost());
        QCOMPARE(screen->error(), lost);
        QTest::qWait(3000);

        startHelper();
        QElapsedTimer sinceBack;
        sinceBack.start();
        QTRY_VERIFY_WITH_TIMEOUT(view.isConnected(), scaled(2000));
        qInfo("connected again on the window %lld ms after the helper listened", sinceBack.elapsed());
        QCOMPARE(screen->error(), QString());
        QVERIFY2(!labels.contains(u"Холбогдоогүй"_qs), qPrintable(labels.join(u", ")));
        QCOMPARE(view.stageLabel(), u"Холболтын хугацаа"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(screen->sessionMonitorWatching(), scaled(5000));
        QCOMPARE(in(kClientNs, {"ping", "-c1", "-W2", "203.0.113.1"}).exitCode, 0);
        QVERIFY(!ui.events.mid(eventsBefore).contains(u"notice: VPN холболт тасарлаа."_qs)); // no drop

        screen->toggleConnection();
        QTRY_COMPARE_WITH_TIMEOUT(screen->stage(), TunnelStage::Disconnected, 15000);
        QVERIFY(in(kClientNs, {"ip", "link", "show", "wg0"}).exitCode != 0);
        QCOMPARE(in(kClientNs, {"cat", "/etc/resolv.conf"}).output, resolver);
        QCOMPARE(in(kClientNs, {"ip", "route", "show"}).output, routes);
        QVERIFY(!QFile::exists(m_dir.filePath(u"state/wg0.json"_qs)));
        test::await(api.deleteDevice(auth.session()->token, api.deviceId().value())); // the slot back
    }

    // Many connects, disconnects and server switches through the main screen's controller and
    // the real helper, the event stream open whenever connected: afterwards the client's and
    // the helper's descriptors (and, over a long run, their memory) are back within 5 % of
    // what they were after the first ten cycles, and the machine is as it was. The suite runs
    // a short soak; scripts/soak runs 500 cycles and 100 switches on an optimised build (the
    // sanitizers' allocator keeps freed memory, so memory is judged on long runs only).
    void soakConnectDisconnectAndSwitch()
    {
        const int cycles = std::max(settingOr("TIRVO_SOAK_CYCLES", 20), 11);
        const int switches = settingOr("TIRVO_SOAK_SWITCHES", 6);
        const bool judgeMemory = qEnvironmentVariableIntValue("TIRVO_SOAK_JUDGE_MEMORY") == 1;
        const int reportEvery = settingOr("TIRVO_SOAK_REPORT_EVERY", 100);
        const QString before = machineState(m_dir.filePath(u"state"_qs));

        Desktop desktop(m_ca, m_socket, u"99999999-9999-4999-8999-999999999999"_qs, u"soak-desktop"_qs);
        auto &[clock, store, ui, api, auth, controller, vpn] = desktop;
        const auto screen = desktop.signInAndOpen();
        QVERIFY(screen);
        QList<qint64> online;
        for (const ServerInfo &server : screen->serverList()->servers()) {
            if (server.online)
                online.append(server.id);
        }
        QVERIFY(online.size() >= 2);
        if (!online.contains(*screen->serverList()->selectedId()))
            test::await(screen->switchServer(online.first()));

        const auto connectOnce = [&] {
            screen->toggleConnection();
            QTRY_COMPARE_WITH_TIMEOUT(screen->stage(), TunnelStage::Connected, 15000);
            QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), 5000);
            QVERIFY2(screen->error().isEmpty(), qPrintable(screen->error()));
            QTRY_VERIFY_WITH_TIMEOUT(screen->sessionMonitorWatching(), 5000);
        };
        const auto disconnectOnce = [&] {
            screen->toggleConnection();
            QTRY_COMPARE_WITH_TIMEOUT(screen->stage(), TunnelStage::Disconnected, 15000);
            QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), 5000);
            QVERIFY2(screen->error().isEmpty(), qPrintable(screen->error()));
        };

        // This test process also keeps the helper's journal; that is the test's memory, not the
        // client's, so it is let go before each reading.
        const auto settledClient = [this] {
            m_journal = QByteArray();
            return settledOwnFootprint();
        };
        const qint64 helperPid = m_helper.processId();
        Footprint clientAt10, helperAt10;
        QElapsedTimer timer;
        timer.start();
        for (int i = 1; i <= cycles; ++i) {
            connectOnce();
            if (QTest::currentTestFailed())
                return;
            disconnectOnce();
            if (QTest::currentTestFailed())
                return;
            if (i % reportEvery == 0) {
                const Footprint client = settledClient();
                const Footprint helper = footprintOf(helperPid);
                std::printf("soak: %d cycles: client %lld KiB resident, %lld KiB heap in use, %lld descriptors;"
                            " helper %lld KiB resident, %lld descriptors\n",
                            i, client.residentKiB, client.heapInUseKiB, client.descriptors, helper.residentKiB,
                            helper.descriptors);
                std::fflush(stdout);
            }
            if (i == 10) {
                clientAt10 = settledClient();
                helperAt10 = footprintOf(helperPid);
            }
        }
        const qint64 cyclesMs = timer.restart();

        connectOnce();
        for (int i = 0; i < switches && !QTest::currentTestFailed(); ++i) {
            const qint64 next = online[(online.indexOf(*screen->serverList()->selectedId()) + 1) % online.size()];
            test::await(screen->switchServer(next));
            QVERIFY2(screen->error().isEmpty(), qPrintable(screen->error()));
            QTRY_COMPARE_WITH_TIMEOUT(screen->stage(), TunnelStage::Connected, 15000);
            QCOMPARE(*screen->serverList()->selectedId(), next);
            QTRY_VERIFY_WITH_TIMEOUT(screen->sessionMonitorWatching(), 5000);
        }
        QCOMPARE(in(kClientNs, {"ping", "-c1", "-W2", "203.0.113.1"}).exitCode, 0);
        disconnectOnce();
        const qint64 switchesMs = timer.elapsed();

        const Footprint clientEnd = settledClient();
        const Footprint helperEnd = footprintOf(helperPid);
        std::printf("soak: %d cycles in %lld ms, %d switches in %lld ms\n"
                    "soak: client after 10 cycles %lld KiB resident, %lld KiB heap in use, %lld descriptors;"
                    " at the end %lld KiB, %lld KiB, %lld descriptors\n"
                    "soak: helper after 10 cycles %lld KiB resident, %lld descriptors; at the end %lld KiB, %lld descriptors\n",
                    cycles, cyclesMs, switches, switchesMs, clientAt10.residentKiB, clientAt10.heapInUseKiB,
                    clientAt10.descriptors, clientEnd.residentKiB, clientEnd.heapInUseKiB, clientEnd.descriptors,
                    helperAt10.residentKiB, helperAt10.descriptors, helperEnd.residentKiB, helperEnd.descriptors);
        std::fflush(stdout);

        // Within 5 %; for descriptors at least two more, which one connection kept alive or
        // one thread still winding down at the moment of reading would explain.
        const auto within = [](qint64 end, qint64 base, qint64 slack = 0) {
            return end <= base + std::max<qint64>(base / 20, slack);
        };
        for (const auto &[name, at10, end] : {std::tuple("client", clientAt10, clientEnd), std::tuple("helper", helperAt10, helperEnd)}) {
            if (end.targets != at10.targets)
                std::printf("soak: %s descriptors after 10 cycles: %s\nsoak: %s descriptors at the end: %s\n", name,
                            qPrintable(at10.targets.join(u", "_qs)), name, qPrintable(end.targets.join(u", "_qs)));
        }
        QVERIFY(within(clientEnd.descriptors, clientAt10.descriptors, 2));
        QVERIFY(within(helperEnd.descriptors, helperAt10.descriptors, 2));
        if (judgeMemory) {
            // The client by what its allocations hold: its resident size also counts pages the
            // allocator keeps half-used after many short-lived HTTP threads (reported above).
            QVERIFY(within(clientEnd.heapInUseKiB, clientAt10.heapInUseKiB));
            QVERIFY(within(helperEnd.residentKiB, helperAt10.residentKiB));
        }
        QTRY_COMPARE_WITH_TIMEOUT(machineState(m_dir.filePath(u"state"_qs)), before, 5000);
        test::await(api.deleteDevice(auth.session()->token, api.deviceId().value())); // the slot back
    }

    // Nothing secret leaves the keyring: a whole sign-in, connect, revocation and sign-out
    // with every logging category on. No password, token, private or preshared key (as text,
    // or as the hex the engine speaks) shows in the client's messages, the helper's journal,
    // a text the user is shown, or any file the client or the helper wrote.
    void noSecretInAnyOutput()
    {
        static QStringList messages;
        messages.clear();
        QLoggingCategory::setFilterRules(u"*.debug=true\n*.info=true"_qs);
        const QtMessageHandler previous = qInstallMessageHandler(
                [](QtMsgType, const QMessageLogContext &, const QString &message) { messages.append(message); });
        const auto restore = qScopeGuard([previous] {
            qInstallMessageHandler(previous);
            QLoggingCategory::setFilterRules(QString());
        });
        const qsizetype journalFrom = m_journal.size();

        const QString deviceId = u"77777777-7777-4777-8777-777777777777"_qs;
        Desktop desktop(m_ca, m_socket, deviceId, u"quiet-desktop"_qs);
        auto &[clock, store, ui, api, auth, controller, vpn] = desktop;
        const QString password = u"tirvo-demo-2026"_qs;
        const auto screen = desktop.signInAndOpen();
        QVERIFY(screen && auth.session());
        screen->toggleConnection();
        QTRY_COMPARE_WITH_TIMEOUT(screen->stage(), TunnelStage::Connected, 15000);

        // The secrets, as the keyring holds them.
        QStringList secrets{password, auth.session()->token};
        static const QRegularExpression key(u"(?:PrivateKey|PresharedKey)\\s*=\\s*([A-Za-z0-9+/]{42,43}=)"_qs);
        for (const QString &value : std::as_const(store.values)) {
            for (auto m = key.globalMatch(value); m.hasNext();) {
                const QString base64 = m.next().captured(1);
                secrets << base64 << QString::fromLatin1(QByteArray::fromBase64(base64.toLatin1()).toHex());
            }
        }
        QVERIFY2(secrets.size() >= 4, "no private key in the stored configuration");

        const auto filesWritten = [this] {
            QStringList texts;
            QDirIterator files(m_dir.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString path = files.next();
                if (path.startsWith(m_dir.filePath(u"ca/"_qs)))
                    continue; // the test's own certificates
                QFile file(path);
                if (file.open(QIODevice::ReadOnly))
                    texts << path + u": "_qs + QString::fromLatin1(file.readAll());
            }
            return texts;
        };
        const QStringList whileConnected = filesWritten();
        QVERIFY(!whileConnected.isEmpty()); // the helper's record at least

        QTRY_VERIFY_WITH_TIMEOUT(screen->sessionMonitorWatching(), 5000);
        const Run revoked = in(kServerNs, {QStringLiteral(TIRVO_DEVBACKEND), "admin", "--admin-port", "18444", "revoke", deviceId});
        QVERIFY2(revoked.exitCode == 0, qPrintable(revoked.output));
        QTRY_COMPARE_WITH_TIMEOUT(screen->stage(), TunnelStage::Disconnected, 15000);
        test::await(auth.logout());
        QVERIFY(!auth.session());

        QStringList outputs = messages;
        outputs << QString::fromLocal8Bit(m_journal.mid(journalFrom)) << screen->error() << ui.events
                << whileConnected << filesWritten();
        for (const QString &secret : std::as_const(secrets)) {
            for (const QString &output : std::as_const(outputs))
                QVERIFY2(!output.contains(secret, Qt::CaseInsensitive),
                         qPrintable(u"a secret in: "_qs + output.left(200)));
        }
    }

    // An account at its limit: the connect is refused, the prompt leads to the devices sheet,
    // another device is removed there, and the next tap connects a real tunnel.
    void deviceLimitRecoveredInTheWindowFlows()
    {
        // Two other devices take the account's two slots.
        for (const QString &id : {u"44444444-4444-4444-8444-444444444444"_qs, u"55555555-5555-4555-8555-555555555555"_qs}) {
            ApiClient other(kOrigin, m_ca);
            other.setDeviceId(id);
            other.setDeviceName(id.startsWith(u'4') ? u"old-laptop"_qs : u"tablet"_qs);
            const QString token = test::await(other.login(u"demo@tirvo.mn"_qs, u"tirvo-demo-2026"_qs)).token;
            test::await(other.fetchVpnConfig(token, 1));
        }

        Desktop desktop(m_ca, m_socket, u"66666666-6666-4666-8666-666666666666"_qs, u"new-desktop"_qs);
        auto &[clock, store, ui, api, auth, controller, vpn] = desktop;
        AppDeviceFlows flows(&api, &auth, &ui);
        const auto screen = desktop.signInAndOpen([] {}, &flows);
        QVERIFY(screen);
        QVERIFY(!screen->hasConfig()); // refused for the limit, silently
        QCOMPARE(screen->error(), QString());

        screen->toggleConnection();
        QTRY_VERIFY_WITH_TIMEOUT(ui.openSheet, 10000);
        QCOMPARE(ui.events.first(), u"limit prompt"_qs);
        DevicesSheetController *sheet = ui.openSheet;
        QTRY_COMPARE_WITH_TIMEOUT(sheet->devices()->rowCount(), 2, 10000);
        int tablet = -1;
        for (int i = 0; i < sheet->devices()->rowCount(); ++i) {
            if (sheet->devices()->devices().at(i).name == u"tablet")
                tablet = i;
        }
        QVERIFY(tablet >= 0);
        sheet->remove(tablet);
        QTRY_COMPARE_WITH_TIMEOUT(sheet->devices()->rowCount(), 1, 10000);
        QVERIFY(ui.events.contains(u"confirm: tablet"_qs));
        ui.closeDevicesSheet();

        // The configuration is fetched once more; this tap does not connect.
        QTRY_VERIFY_WITH_TIMEOUT(screen->hasConfig(), 10000);
        QTRY_VERIFY(!screen->busy());
        QCOMPARE(screen->stage(), TunnelStage::Disconnected);

        screen->toggleConnection();
        QTRY_COMPARE_WITH_TIMEOUT(screen->stage(), TunnelStage::Connected, 15000);
        QCOMPARE(in(kClientNs, {"ping", "-c1", "-W2", "203.0.113.1"}).exitCode, 0);
        screen->toggleConnection();
        QTRY_COMPARE_WITH_TIMEOUT(screen->stage(), TunnelStage::Disconnected, 15000);
    }
};

TIRVO_GUARDED_TEST_MAIN(TestProductEndToEnd)
#include "tst_product_e2e.moc"
