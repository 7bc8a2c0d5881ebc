// A real tunnel whose network changes under it, a machine that pauses, the kill switch and
// name queries, in the laboratory's "roam" profile: the server is the client's router, so the
// client's uplink can be swapped, renumbered or cut while the tunnel is up. Needs root;
// elsewhere it skips.
#include "core/services/config_parser.h"
#include "core/services/system_clock.h"
#include "core/services/vpn_service.h"
#include "fixtures/guarded_test.h"
#include "fixtures/in_memory_secure_store.h"
#include "fixtures/task_helpers.h"
#include "fixtures/time_limits.h"
#include "netns_commands.h"
#include "platform/helper_tunnel_controller.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <unistd.h>

using namespace tirvo;
using namespace tirvo::test;

namespace {

const LabNames kRoamLab = labNames(u"tirvo-roam"_qs);
const QString kClient = kRoamLab.client;
const QString kServer = kRoamLab.server;
const QString kPins = kRoamLab.pins;
const QString kEndpoint = QStringLiteral("198.51.100.1:51820");
const QString kBackend = QStringLiteral("https://198.51.100.1:8443");
const char kInternet[] = "203.0.113.1";

// The client's uplink: a veth whose other end is in the server namespace, its subnet and
// the client's default route through the server's end.
struct Uplink
{
    QString name; // "tirvo-roam-v": the server's end is name + "0", the client's name + "1"
    QString subnet; // "10.1.0": .1 is the server's end, .2 the client's
    QString clientSide() const { return name + u'1'; }
};
const Uplink kOriginal{QStringLiteral("tirvo-roam-v"), QStringLiteral("10.1.0")};
const Uplink kOther{QStringLiteral("tirvo-roam-w"), QStringLiteral("10.2.0")};

Run inClient(const QStringList &command)
{
    return in(kClient, command, {}, kPins);
}

Run inServer(const QStringList &command)
{
    return in(kServer, command, {}, kPins);
}

QString readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

// A capture of what leaves the client's side of an uplink.
std::unique_ptr<Capture> captureLeaving(const QString &interfaceName, const QString &filter)
{
    return std::make_unique<Capture>(kClient, kPins, interfaceName, filter);
}

} // namespace

class TestRoamingEndToEnd : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_clientKey;
    QString m_serverKey;
    std::unique_ptr<QProcess> m_helper;
    QString m_socket;

    // Always on the same socket: a client finds a restarted helper where the last one was.
    void startHelper(const QStringList &extra = {})
    {
        m_socket = m_dir.filePath(u"helper.sock"_qs);
        // Its appearance says that this helper listens.
        QFile::remove(m_socket);
        m_helper = std::make_unique<QProcess>();
        m_helper->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_helper->start(u"nsenter"_qs, enter(kClient, kPins)
                                + QStringList{QStringLiteral(TIRVO_TUNNELD), u"--socket"_qs, m_socket, u"--config-dir"_qs,
                                              m_dir.filePath(u"tunnels"_qs), u"--state-dir"_qs,
                                              m_dir.filePath(u"state"_qs), u"--allow-uid"_qs, u"0"_qs}
                                + extra);
        QVERIFY(m_helper->waitForStarted());
        QVERIFY(waitForSocket(m_socket, *m_helper));
    }

    void stopHelper()
    {
        if (!m_helper)
            return;
        m_helper->terminate();
        if (!m_helper->waitForFinished(10000))
            m_helper->kill();
        m_helper.reset();
    }

    // A helper killed outright: nothing of its own clean-up runs.
    void killHelper()
    {
        m_helper->kill();
        m_helper->waitForFinished(5000);
        m_helper.reset();
    }

    QString config(const QString &allowedIps = u"0.0.0.0/0"_qs) const
    {
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.9.0.2/32\nDNS = 10.9.0.1\n"
                              "[Peer]\nPublicKey = %2\nEndpoint = %3\nAllowedIPs = %4\n")
                .arg(m_clientKey, m_serverKey, kEndpoint, allowedIps);
    }

    // What the tests must leave as they found it: addresses (without the links' indexes and
    // hardware addresses, which a re-made uplink changes), routes, rules, nftables' tables,
    // the resolver, and the helper's records.
    QString machineState() const
    {
        QString state;
        for (const QStringList &command :
             {QStringList{"ip", "-br", "addr"}, QStringList{"ip", "route", "show"}, QStringList{"ip", "-6", "route", "show"},
              QStringList{"ip", "rule", "show"}, QStringList{"ip", "-6", "rule", "show"}, QStringList{"nft", "list", "tables"},
              QStringList{"cat", "/etc/resolv.conf"}})
            state += inClient(command).output;
        // A re-made link has another index and hardware address, so another link-local address.
        state.replace(QRegularExpression(u"@if\\d+|fe80::[0-9a-f:]+/64"_qs), QString());
        return state + QDir(m_dir.filePath(u"state"_qs)).entryList(QDir::Files).join(u',');
    }

    static void addUplink(const Uplink &uplink)
    {
        // Made in the server's namespace, not this machine's: another run's laboratory has
        // links of the same names (scripts/lab's "up" says why not in both namespaces at once).
        run(u"ip"_qs, {"-n", kServer, "link", "add", uplink.name + u'0', "type", "veth", "peer", "name", uplink.clientSide()});
        run(u"ip"_qs, {"-n", kServer, "link", "set", uplink.clientSide(), "netns", kClient});
        inServer({"ip", "addr", "add", uplink.subnet + u".1/24"_qs, "dev", uplink.name + u'0'});
        inServer({"ip", "link", "set", uplink.name + u'0', "up"});
        inClient({"ip", "addr", "add", uplink.subnet + u".2/24"_qs, "dev", uplink.clientSide()});
        inClient({"ip", "link", "set", uplink.clientSide(), "up"});
    }

    static void addDefaultRoute(const Uplink &uplink)
    {
        inClient({"ip", "route", "replace", "default", "via", uplink.subnet + u".1"_qs});
    }

    static void removeUplink(const Uplink &uplink)
    {
        inServer({"ip", "link", "del", uplink.name + u'0'});
    }

    // The laboratory's own uplink again, as "up" made it.
    static void restoreUplink()
    {
        removeUplink(kOther);
        inServer({"ip", "addr", "del", "10.3.0.1/24", "dev", kOriginal.name + u'0'});
        if (inClient({"ip", "link", "show", kOriginal.clientSide()}).exitCode != 0)
            addUplink(kOriginal);
        inClient({"ip", "link", "set", kOriginal.clientSide(), "up"});
        inClient({"ip", "-4", "addr", "flush", "dev", kOriginal.clientSide()});
        inClient({"ip", "addr", "add", "10.1.0.2/24", "dev", kOriginal.clientSide()});
        addDefaultRoute(kOriginal);
    }

    // Through the tunnel's link only: the "internet" answers outside it too in this laboratory.
    static bool throughTunnel(int waitSeconds = 1)
    {
        return inClient({"ping", "-I", "wg0", "-c1", "-W", QString::number(waitSeconds), kInternet}).exitCode == 0;
    }

    // Milliseconds until a packet goes through the tunnel and back, at most `limitMs`; -1 when
    // none does. A ping every 50 ms until the first answer, so the figure is good to 50 ms; a
    // ping that gives up early (no route for a moment) is started again.
    static qint64 untilTraffic(qint64 limitMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < limitMs) {
            if (inClient({"ping", "-I", "wg0", "-c1", "-i", "0.05", "-w", "1", kInternet}).exitCode == 0)
                return timer.elapsed();
            QTest::qWait(20);
        }
        return -1;
    }

    QList<qint64> engines() const { return processesIn(kClient, "wireguard-go", "wg0"); }

    // The engine dies under the tunnel: wireguard-go killed, or the kernel's link deleted.
    void killEngine()
    {
        const QList<qint64> running = engines();
        if (running.isEmpty())
            QCOMPARE(inClient({"ip", "link", "del", "wg0"}).exitCode, 0);
        else
            QCOMPARE(::kill(pid_t(running.first()), SIGKILL), 0);
    }

    // Whether a ping to the "internet" outside the tunnel leaves on the uplink.
    bool leavesInTheClear()
    {
        const auto capture = captureLeaving(kOriginal.clientSide(), u"dst host "_qs + QString::fromLatin1(kInternet));
        inClient({"ping", "-c2", "-i", "0.2", "-W1", kInternet});
        return !capture->packets().isEmpty();
    }

    struct Client
    {
        explicit Client(const QString &socket)
            : controller(socket, &clock),
              vpn(&store, &clock, [this] { return &controller; }, kBackend, u"mn.tirvo.vpn.tunnel"_qs)
        {
            QObject::connect(&vpn, &VpnService::stageChanged, &vpn, [this](TunnelStage s) { stages.append(s); });
        }

        SystemClock clock;
        test::InMemorySecureStore store;
        HelperTunnelController controller;
        VpnService vpn;
        QList<TunnelStage> stages;
    };

    // Connected through the tunnel service, as the application connects: the endpoint and the
    // backend are kept outside the tunnel (AllowedIPs rewritten around them).
    void connectAsTheApp(Client &client, bool killSwitch)
    {
        client.vpn.setKillSwitch(killSwitch);
        test::await(client.vpn.connect(ConfigParser::parse(config(), u"VPN (roam@example.mn)"_qs)));
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Connected, 15000);
    }

private slots:
    void initTestCase()
    {
        if (geteuid() != 0)
            QSKIP("needs root for network namespaces and WireGuard (CI runs as root)");
        QVERIFY(m_dir.isValid());
        const Run up = run(QStringLiteral(TIRVO_LAB), {"up", "--profile", "roam", m_dir.path()});
        QVERIFY2(up.exitCode == 0, qPrintable(up.output));
        m_clientKey = readFile(m_dir.filePath(u"client.key"_qs));
        m_serverKey = readFile(m_dir.filePath(u"server.pub"_qs));
        QVERIFY(!m_clientKey.isEmpty() && !m_serverKey.isEmpty());
        startHelper();
    }

    void cleanupTestCase()
    {
        stopHelper();
        if (geteuid() == 0)
            run(QStringLiteral(TIRVO_LAB), {"down", "--profile", "roam"});
    }

    void followsTheNetwork_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("captured"); // the endpoint inside AllowedIPs: a host route pinned
        QTest::newRow("uplink replaced") << u"replace"_qs << false;
        QTest::newRow("uplink replaced, endpoint inside the tunnel's routes") << u"replace"_qs << true;
        QTest::newRow("uplink renumbered on the same interface") << u"renumber"_qs << false;
        QTest::newRow("uplink down for 10 s") << u"down"_qs << true;
    }

    // The tunnel carries traffic again after the network changed under it, with nobody
    // asking, and leaves the machine as it found it.
    void followsTheNetwork()
    {
        QFETCH(QString, change);
        QFETCH(bool, captured);
        const QString before = machineState();
        Client client(m_socket);
        if (captured) {
            // Straight to the helper, without the client's rewrite: the tunnel's routes hold
            // the endpoint, which needs a route of its own through the uplink.
            test::await(client.vpn.initialize());
            QVERIFY(test::await(client.controller.start(kEndpoint, config(), u"mn.tirvo.vpn.tunnel"_qs)));
            QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Connected, 15000);
            QVERIFY(inClient({"ip", "route", "show", "198.51.100.1"}).output.contains(u"via 10.1.0.1"));
        } else {
            connectAsTheApp(client, false);
            // Nothing pinned: the endpoint follows the machine's default route.
            QCOMPARE(inClient({"ip", "route", "show", "198.51.100.1"}).output.trimmed(), QString());
        }
        QVERIFY(throughTunnel());
        client.stages.clear();
        auto restore = qScopeGuard([] { restoreUplink(); });

        if (change == u"replace") {
            // Five swaps back and forth, each timed from the new default route to a packet
            // through the tunnel and back.
            QList<qint64> times;
            for (int round = 0; round < 5; ++round) {
                const Uplink &from = round % 2 == 0 ? kOriginal : kOther;
                const Uplink &to = round % 2 == 0 ? kOther : kOriginal;
                removeUplink(from);
                addUplink(to);
                addDefaultRoute(to);
                const qint64 ms = untilTraffic(10000);
                QVERIFY2(ms >= 0, qPrintable(u"round %1: no traffic through the tunnel"_qs.arg(round)));
                times.append(ms);
                if (captured) {
                    QTRY_VERIFY_WITH_TIMEOUT(inClient({"ip", "route", "show", "198.51.100.1"})
                                                     .output.contains(u"via "_qs + to.subnet + u".1 dev "_qs + to.clientSide()),
                                             3000);
                }
            }
            std::sort(times.begin(), times.end());
            qInfo("network change to traffic through the tunnel, 5 swaps: median %lld ms (fastest %lld, slowest %lld)",
                  times[2], times.first(), times.last());
            QVERIFY2(times[2] <= scaled(5000), "traffic within 5 s of the new default route");
            // A quick swap is no drop: the clock runs on.
            QVERIFY2(!client.stages.contains(TunnelStage::Reconnect), qPrintable(QDebug::toString(client.stages)));
        } else if (change == u"renumber") {
            inServer({"ip", "addr", "add", "10.3.0.1/24", "dev", kOriginal.name + u'0'});
            inClient({"ip", "-4", "addr", "flush", "dev", kOriginal.clientSide()});
            inClient({"ip", "addr", "add", "10.3.0.2/24", "dev", kOriginal.clientSide()});
            inClient({"ip", "route", "replace", "default", "via", "10.3.0.1"});
            const qint64 ms = untilTraffic(10000);
            QVERIFY(ms >= 0);
            qInfo("renumbered uplink to traffic through the tunnel: %lld ms", ms);
            QVERIFY(!client.stages.contains(TunnelStage::Reconnect));
        } else {
            inClient({"ip", "link", "set", kOriginal.clientSide(), "down"});
            // No way out: the stage says so while it lasts.
            QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Reconnect, 5000);
            QVERIFY(!throughTunnel());
            QTest::qWait(8000);
            QCOMPARE(client.vpn.currentStage(), TunnelStage::Reconnect);
            inClient({"ip", "link", "set", kOriginal.clientSide(), "up"});
            addDefaultRoute(kOriginal); // what DHCP gives back
            QElapsedTimer back;
            back.start();
            QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Connected, 10000);
            const qint64 untilConnected = back.elapsed();
            qint64 ms = untilTraffic(15000);
            ms = ms < 0 ? ms : untilConnected + ms;
            if (ms < 0) {
                for (const QStringList &command : {QStringList{"ip", "route"}, QStringList{"ip", "-br", "addr"},
                                                   QStringList{"wg", "show"}, QStringList{"ping", "-I", "wg0", "-c2", kInternet},
                                                   QStringList{"ip", "neigh"}})
                    qWarning("%s", qPrintable(command.join(u' ') + u":\n"_qs + inClient(command).output));
            }
            QVERIFY(ms >= 0);
            qInfo("uplink back to traffic through the tunnel: %lld ms", ms);
            QVERIFY(inClient({"ip", "route", "show", "198.51.100.1"}).output.contains(u"via 10.1.0.1"));
        }
        QCOMPARE(client.vpn.currentStage(), TunnelStage::Connected);

        test::await(client.vpn.disconnect());
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Disconnected, 15000);
        // Nothing of the tunnel's is left, wherever its routes had to go.
        QCOMPARE(inClient({"ip", "route", "show", "198.51.100.1"}).output.trimmed(), QString());
        QVERIFY(inClient({"ip", "link", "show", "wg0"}).exitCode != 0);
        restore.dismiss();
        restoreUplink();
        QCOMPARE(machineState(), before);
    }

    void recoversAfterAPause_data()
    {
        QTest::addColumn<bool>("networkBack"); // a network to resume on, else none at first
        QTest::newRow("network changed meanwhile") << true;
        QTest::newRow("no network when it resumes") << false;
    }

    // The helper and the engine stopped for longer than a handshake stays fresh (as in a
    // machine's sleep), the network changed meanwhile: the tunnel recovers by itself once they
    // run again, or says that it is not connected (and, with the kill switch, blocks) for as
    // long as it cannot.
    void recoversAfterAPause()
    {
        QFETCH(bool, networkBack);
        stopHelper();
        startHelper({u"--stale-after"_qs, u"5"_qs});
        const auto normalHelper = qScopeGuard([this] {
            stopHelper();
            startHelper();
        });
        const QString before = machineState();
        Client client(m_socket);
        connectAsTheApp(client, true);
        const QList<qint64> running = engines();
        const qint64 helperPid = processesIn(kClient, "tirvo-tunneld", m_socket.toUtf8()).value(0);
        QVERIFY(helperPid > 0);
        const QList<qint64> paused = QList<qint64>{helperPid} + running;
        const auto resume = qScopeGuard([&] {
            for (qint64 pid : paused)
                ::kill(pid_t(pid), SIGCONT);
        });
        auto restore = qScopeGuard([] { restoreUplink(); });
        for (qint64 pid : paused)
            QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        client.stages.clear();
        // The network changes while nobody looks.
        removeUplink(kOriginal);
        if (networkBack) {
            addUplink(kOther);
            addDefaultRoute(kOther);
        }
        QTest::qWait(8000);
        for (qint64 pid : paused)
            QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
        if (!networkBack) {
            // Stale and no way out: not connected, and the kill switch blocks, until a network
            // comes.
            QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Reconnect, 5000);
            QTRY_VERIFY_WITH_TIMEOUT(client.controller.blocking(), 2000);
            addUplink(kOther);
            addDefaultRoute(kOther);
        }
        const qint64 ms = untilTraffic(15000);
        QVERIFY2(ms >= 0, "the tunnel carries traffic again after the pause");
        qInfo("after the pause, traffic through the tunnel in %lld ms", ms);
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Connected, 10000);
        QVERIFY(!client.controller.blocking());

        test::await(client.vpn.disconnect());
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Disconnected, 15000);
        restore.dismiss();
        restoreUplink();
        QCOMPARE(machineState(), before);
    }

    // Dropped unasked, the tunnel leaves the kill switch blocking what it carried until the
    // user connects again or disconnects; the block outlives the helper itself.
    void killSwitch()
    {
        const QString before = machineState();
        QVERIFY(leavesInTheClear()); // the capture sees a packet in the clear
        Client client(m_socket);
        connectAsTheApp(client, true);
        QVERIFY(!client.controller.blocking());
        QVERIFY(inClient({"nft", "list", "table", "inet", "tirvo"}).exitCode == 0); // armed

        // The engine dies: blocked, the LAN still answers.
        killEngine();
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Disconnected, 5000);
        QVERIFY(client.controller.blocking());
        QVERIFY(!leavesInTheClear());
        QCOMPARE(inClient({"ping", "-c1", "-W2", "10.1.0.1"}).exitCode, 0);

        // Connecting again: through the tunnel, no longer blocking.
        connectAsTheApp(client, true);
        QVERIFY(!client.controller.blocking());
        QVERIFY(throughTunnel());

        // Dropped again, then the user disconnects: the clear is allowed, the table gone.
        killEngine();
        QTRY_VERIFY_WITH_TIMEOUT(client.controller.blocking(), 5000);
        test::await(client.vpn.disconnect());
        QTRY_VERIFY_WITH_TIMEOUT(!client.controller.blocking(), 5000);
        QVERIFY(inClient({"nft", "list", "table", "inet", "tirvo"}).exitCode != 0);
        QVERIFY(leavesInTheClear());

        // The client stops on its own (the device's session ended): the block stands as after
        // a drop, and the backend, outside the tunnel's routes, still answers.
        connectAsTheApp(client, true);
        test::await(client.vpn.disconnect(true));
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Disconnected, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(client.controller.blocking(), 5000);
        QVERIFY(!leavesInTheClear());
        QCOMPARE(inClient({"ping", "-c1", "-W2", "198.51.100.1"}).exitCode, 0);
        test::await(client.vpn.disconnect());
        QTRY_VERIFY_WITH_TIMEOUT(!client.controller.blocking(), 5000);
        QVERIFY(leavesInTheClear());

        // Blocking when the helper is killed: the kernel keeps the block; the next helper
        // reads its record and keeps it, and tells the client.
        connectAsTheApp(client, true);
        killEngine();
        QTRY_VERIFY_WITH_TIMEOUT(client.controller.blocking(), 5000);
        killHelper();
        QVERIFY(!leavesInTheClear());
        startHelper();
        // The client finds the new helper, which tells it the stage: the block was there all
        // along, so only that stage says the client has heard from the new helper.
        QTRY_VERIFY_WITH_TIMEOUT(!client.controller.lost(), scaled(10000));
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Disconnected, scaled(5000));
        QVERIFY(client.controller.blocking());
        QVERIFY(!leavesInTheClear());
        test::await(client.vpn.disconnect());
        QTRY_VERIFY_WITH_TIMEOUT(!client.controller.blocking(), 5000);
        QVERIFY(leavesInTheClear());

        // Switched off in the settings: a dead engine blocks nothing.
        connectAsTheApp(client, false);
        QVERIFY(inClient({"nft", "list", "table", "inet", "tirvo"}).exitCode != 0);
        killEngine();
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Disconnected, 5000);
        QVERIFY(!client.controller.blocking());
        QVERIFY(leavesInTheClear());
        // Nor does the client's own stop.
        connectAsTheApp(client, false);
        test::await(client.vpn.disconnect(true));
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Disconnected, 15000);
        QVERIFY(!client.controller.blocking());
        QVERIFY(leavesInTheClear());
        QCOMPARE(machineState(), before);
    }

    // While connected, no name query leaves outside the tunnel.
    void noNameQueryOutsideTheTunnel()
    {
        const QString before = machineState();
        const auto ask = [] { inClient({"timeout", "3", "getent", "ahosts", "portal.tirvo.mn"}); };
        // What leaves on the uplink while a name is asked, through the resolver and straight
        // to the machine's own name server on the LAN, outside the tunnel's routes, as a
        // resolver that lists it after the tunnel's would ask it.
        const auto askEverywhere = [&ask] {
            const auto capture = captureLeaving(kOriginal.clientSide(), u"port 53"_qs);
            ask();
            inClient({"timeout", "2", "bash", "-c", "exec 3<>/dev/udp/10.1.0.1/53; printf x >&3"});
            inClient({"timeout", "2", "bash", "-c", "exec 3<>/dev/tcp/10.1.0.1/53"});
            return capture->packets();
        };
        {
            // Without a tunnel, the query goes to the machine's name server on the uplink.
            const auto capture = captureLeaving(kOriginal.clientSide(), u"port 53"_qs);
            ask();
            QVERIFY2(!capture->packets().isEmpty(), "the capture sees name queries without a tunnel");
        }
        Client client(m_socket);
        connectAsTheApp(client, true);
        QCOMPARE(inClient({"grep", "^nameserver", "/etc/resolv.conf"}).output.trimmed(), u"nameserver 10.9.0.1"_qs);
        const QStringList leakedWhileUp = askEverywhere();
        QVERIFY2(leakedWhileUp.isEmpty(), qPrintable(leakedWhileUp.join(u'\n')));
        // Dropped under the kill switch: while it blocks, names stay in too (the resolver is
        // the LAN's again, which the block otherwise lets through as a local network).
        killEngine();
        QTRY_VERIFY_WITH_TIMEOUT(client.controller.blocking(), scaled(5000));
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Disconnected, scaled(5000));
        const QStringList leakedWhileBlocked = askEverywhere();
        QVERIFY2(leakedWhileBlocked.isEmpty(), qPrintable(leakedWhileBlocked.join(u'\n')));
        // Connecting again works while the block stands, and lifts it once up.
        connectAsTheApp(client, true);
        QVERIFY(!client.controller.blocking());
        test::await(client.vpn.disconnect());
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Disconnected, 15000);
        QCOMPARE(machineState(), before);
    }
};

TIRVO_GUARDED_TEST_MAIN(TestRoamingEndToEnd)
#include "tst_roaming_e2e.moc"
