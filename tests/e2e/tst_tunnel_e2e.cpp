// A real WireGuard tunnel between two network namespaces, driven through VpnService and the
// Linux tunnel controller against the real helper. Needs root; elsewhere it skips.
#include "core/services/config_parser.h"
#include "core/services/system_clock.h"
#include "core/services/vpn_service.h"
#include "fixtures/guarded_test.h"
#include "fixtures/in_memory_secure_store.h"
#include "fixtures/task_helpers.h"
#include "fixtures/time_limits.h"
#include "netns_commands.h"
#include "platform/helper_tunnel_controller.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tirvo;
using namespace tirvo::test;

namespace {

Run inClient(const QStringList &command, const QByteArray &input = {})
{
    return in(kClientNs, command, input);
}

QString readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

using Json = nlohmann::json;

// Plain calls only, so that a forked child may use it too.
bool connectTo(int fd, const QByteArray &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::size_t(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    return ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

// Reads from every connection until `count` lines holding `text` came, at most `limitMs`.
bool countAnswers(const QList<int> &fds, const char *text, int count, int limitMs)
{
    std::vector<QByteArray> pending(std::size_t(fds.size()));
    QElapsedTimer waited;
    waited.start();
    int seen = 0;
    while (seen < count && waited.elapsed() < limitMs) {
        std::vector<pollfd> ready;
        for (int fd : fds)
            ready.push_back({fd, POLLIN, 0});
        if (::poll(ready.data(), ready.size(), 100) <= 0)
            continue;
        for (std::size_t i = 0; i < ready.size(); ++i) {
            if (!(ready[i].revents & POLLIN))
                continue;
            char buffer[65536];
            const ssize_t n = ::read(ready[i].fd, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            pending[i].append(buffer, n);
            qsizetype end;
            while ((end = pending[i].indexOf('\n')) >= 0) {
                if (pending[i].left(end).contains(text))
                    ++seen;
                pending[i].remove(0, end + 1);
            }
        }
    }
    return seen >= count;
}

// As the user 65534, in a child of this process: connects to the helper's socket, sends
// `line` (when given) and reads until `expected` comes, for at most five seconds. The child's
// exit status: 0 when it came. Plain calls only in the child of a threaded process.
int asOtherUser(const QString &socketPath, const char *line, const char *expected)
{
    const QByteArray path = socketPath.toLocal8Bit();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || !connectTo(fd, path))
            ::_exit(4);
        const std::size_t length = line ? std::strlen(line) : 0;
        if (length > 0 && ::write(fd, line, length) != ssize_t(length))
            ::_exit(5);
        char buffer[4096] = {};
        std::size_t got = 0;
        for (int i = 0; i < 50 && !std::strstr(buffer, expected) && got < sizeof buffer - 1; ++i) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 100) > 0) {
                const ssize_t n = ::read(fd, buffer + got, sizeof buffer - 1 - got);
                if (n <= 0)
                    break;
                got += std::size_t(n);
            }
        }
        ::_exit(std::strstr(buffer, expected) ? 0 : 6);
    }
    if (child < 0)
        return -1;
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The tunnel service on the helper's client, as the application has them.
struct Client
{
    explicit Client(const QString &socket)
        : controller(socket, &clock),
          vpn(&store, &clock, [this] { return &controller; }, u"https://192.0.2.1:8443"_qs, u"mn.tirvo.vpn.tunnel"_qs)
    {
    }

    SystemClock clock;
    test::InMemorySecureStore store;
    HelperTunnelController controller;
    VpnService vpn;
};

} // namespace

class TestTunnelEndToEnd : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_clientKey;
    QString m_serverKey;
    std::vector<std::unique_ptr<QProcess>> m_helpers;
    QStringList m_hostFiles; // this machine's files the tools would write, before the run

    // Starts the helper inside the client namespace; returns its socket path once it listens,
    // or nothing.
    QString startHelper(const QString &name, const QString &allowUid)
    {
        return startHelper(name, QStringList{u"--allow-uid"_qs, allowUid});
    }

    QString startHelper(const QString &name, const QStringList &access)
    {
        const QString socket = m_dir.filePath(name + u".sock"_qs);
        QFile::remove(socket); // its appearance says that this helper listens
        auto helper = std::make_unique<QProcess>();
        helper->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QStringList arguments = enter(kClientNs)
                + QStringList{QStringLiteral(TIRVO_TUNNELD), u"--socket"_qs, socket, u"--config-dir"_qs,
                              m_dir.filePath(name + u"-tunnels"_qs), u"--state-dir"_qs, m_dir.filePath(u"state"_qs)}
                + access;
        helper->start(QStringLiteral("nsenter"), arguments);
        if (!helper->waitForStarted())
            return {};
        const bool listening = waitForSocket(socket, *helper);
        m_helpers.push_back(std::move(helper));
        return listening ? socket : QString();
    }

    // A folder of stand-ins the helper finds before the system's tools.
    QString toolDir(const QString &name, const QMap<QString, QByteArray> &scripts)
    {
        const QString dir = m_dir.filePath(name + u"-tools"_qs);
        QDir().mkpath(dir);
        for (auto it = scripts.begin(); it != scripts.end(); ++it) {
            QFile file(QDir(dir).filePath(it.key()));
            if (!file.open(QIODevice::WriteOnly))
                return {};
            file.write("#!/bin/sh\n" + it.value());
            file.close();
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        return dir;
    }

    // What a tunnel may leave behind, as text: links, routes, IPv6 routes, the helper's records.
    QString machineState() const { return test::machineState(m_dir.filePath(u"state"_qs)); }

    QString config(const QString &extraInterfaceLines = {}) const
    {
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.9.0.2/32\nDNS = 10.9.0.1\n%3\n"
                              "[Peer]\nPublicKey = %2\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n")
                .arg(m_clientKey, m_serverKey, extraInterfaceLines);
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
        m_clientKey = readFile(m_dir.filePath(u"client.key"_qs));
        m_serverKey = readFile(m_dir.filePath(u"server.pub"_qs));
        QVERIFY(!m_clientKey.isEmpty() && !m_serverKey.isEmpty());
    }

    void cleanupTestCase()
    {
        for (auto &helper : m_helpers) {
            helper->terminate();
            if (!helper->waitForFinished(10000))
                helper->kill();
        }
        m_helpers.clear();
        if (geteuid() != 0)
            return;
        labDown();
        // Everything the tunnels' name servers and engines wrote stayed in the namespaces.
        QCOMPARE(hostFilesTheToolsWrite(), m_hostFiles);
    }

    void connectsThroughARealTunnel()
    {
        const QString socket = startHelper(u"main"_qs, u"0"_qs);
        QVERIFY(!socket.isEmpty());
        const QString originalResolver = inClient({"cat", "/etc/resolv.conf"}).output;

        SystemClock clock;
        test::InMemorySecureStore store;
        HelperTunnelController controller(socket, &clock);
        VpnService vpn(&store, &clock, [&] { return &controller; }, u"https://192.0.2.1:8443"_qs,
                       u"mn.tirvo.vpn.tunnel"_qs);
        QList<TunnelStage> stages;
        connect(&vpn, &VpnService::stageChanged, this, [&](TunnelStage s) { stages.append(s); });
        double downloaded = 0;
        connect(&vpn, &VpnService::trafficSnapshot, this,
                [&](const QVariantMap &m) { downloaded = std::max(downloaded, m.value(u"downloadSpeed"_qs).toDouble()); });

        // The helper greets with the present stage: no tunnel yet.
        test::await(vpn.initialize());
        QCOMPARE(vpn.currentStage(), TunnelStage::Disconnected);

        const VpnConfig vpnConfig = ConfigParser::parse(config(), u"VPN (e2e@example.mn)"_qs);
        QList<qint64> timings;
        for (int round = 0; round < 5; ++round) {
            stages.clear();
            QElapsedTimer sinceStart;
            sinceStart.start();
            test::await(vpn.connect(vpnConfig));
            QTRY_COMPARE_WITH_TIMEOUT(vpn.currentStage(), TunnelStage::Connected, 15000);
            timings.append(sinceStart.elapsed());
            QCOMPARE(stages.mid(0, 3), (QList<TunnelStage>{TunnelStage::Preparing, TunnelStage::Connecting,
                                                            TunnelStage::Connected}));
            if (round == 0) {
                // Through the tunnel: the server's tunnel address and the "internet" behind it.
                QCOMPARE(inClient({"ping", "-c1", "-W2", "10.9.0.1"}).exitCode, 0);
                QCOMPARE(inClient({"ping", "-c1", "-W2", "203.0.113.1"}).exitCode, 0);
                QVERIFY(inClient({"ip", "route", "get", "203.0.113.1"}).output.contains(u"dev wg0"));
                // The endpoint (and backend, the same host) stays outside.
                const QString endpointRoute = inClient({"ip", "route", "get", "192.0.2.1"}).output;
                QVERIFY2(endpointRoute.contains(u"dev tirvo-e2e-v1"), qPrintable(endpointRoute));
                QVERIFY(inClient({"cat", "/etc/resolv.conf"}).output.contains(u"nameserver 10.9.0.1"));
                QCOMPARE(hostFilesTheToolsWrite(), m_hostFiles); // this machine's resolver untouched

                inClient({"ping", "-c20", "-i0.05", "-s1200", "-W2", "203.0.113.1"});
                QTRY_VERIFY_WITH_TIMEOUT(downloaded > 0, 5000);

                // A client that comes later (a new window) knows the tunnel is up as soon as
                // its initialise returns.
                HelperTunnelController late(socket, &clock);
                test::InMemorySecureStore lateStore;
                VpnService lateVpn(&lateStore, &clock, [&] { return &late; }, QString(), u"mn.tirvo.vpn.tunnel"_qs);
                test::await(lateVpn.initialize());
                QCOMPARE(lateVpn.currentStage(), TunnelStage::Connected);
            }
            // That client has gone again; the tunnel does not go with it.
            QTest::qWait(200);
            QCOMPARE(inClient({"ip", "link", "show", "wg0"}).exitCode, 0);
            QCOMPARE(vpn.currentStage(), TunnelStage::Connected);

            test::await(vpn.disconnect());
            QTRY_COMPARE_WITH_TIMEOUT(vpn.currentStage(), TunnelStage::Disconnected, 15000);
            QVERIFY(stages.contains(TunnelStage::Disconnecting));
            QVERIFY(inClient({"ip", "link", "show", "wg0"}).exitCode != 0);
            QVERIFY(inClient({"ip", "route", "get", "203.0.113.1"}).exitCode != 0);
            QCOMPARE(inClient({"cat", "/etc/resolv.conf"}).output, originalResolver);
        }
        QCOMPARE(store.values.value(u"wg_conf"_qs), vpnConfig.wgQuickConfig);

        // The helper restarts: the controller finds it again, tells it the interface, and
        // the tunnel can be started once more.
        auto &helper = m_helpers.back();
        helper->terminate();
        QVERIFY(helper->waitForFinished(10000));
        QSignalSpy backAgain(&controller, &TunnelController::stageChanged);
        QVERIFY(!startHelper(u"main"_qs, u"0"_qs).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!backAgain.isEmpty(), 10000);
        test::await(vpn.connect(vpnConfig));
        QTRY_COMPARE_WITH_TIMEOUT(vpn.currentStage(), TunnelStage::Connected, 15000);
        test::await(vpn.disconnect());
        QTRY_COMPARE_WITH_TIMEOUT(vpn.currentStage(), TunnelStage::Disconnected, 15000);

        std::sort(timings.begin(), timings.end());
        qInfo("start to connected over %d runs: median %lld ms, fastest %lld ms, slowest %lld ms",
              int(timings.size()), timings[timings.size() / 2], timings.first(), timings.last());
    }

    void refusesCommandsAndStrangers()
    {
        const QString socket = startHelper(u"strict"_qs, u"0"_qs);
        QVERIFY(!socket.isEmpty());
        SystemClock clock;
        test::InMemorySecureStore store;
        HelperTunnelController controller(socket, &clock);
        VpnService vpn(&store, &clock, [&] { return &controller; }, QString(), u"mn.tirvo.vpn.tunnel"_qs);
        const QString before = machineState();

        const QString marker = m_dir.filePath(u"post-up-ran"_qs);
        const VpnConfig withPostUp = ConfigParser::parse(config(u"PostUp = touch "_qs + marker), u"x"_qs);
        const auto refused = test::errorOf<TunnelError>(vpn.connect(withPostUp));
        QVERIFY(refused);
        QCOMPARE(refused->text(), u"PostUp is not allowed: it would run commands as root."_qs);
        QVERIFY(!QFile::exists(marker));
        QCOMPARE(machineState(), before);

        // A helper that serves another user turns this one away.
        const QString othersSocket = startHelper(u"others"_qs, u"65534"_qs);
        HelperTunnelController stranger(othersSocket, &clock);
        const auto denied = test::errorOf<TunnelError>(stranger.initialize(u"wg0"_qs, u"x"_qs));
        QVERIFY(denied);
        QCOMPARE(denied->text(), u"VPN үйлчилгээнд холбогдох эрхгүй байна."_qs);

        // Members of an allowed group may use it (this test runs in group root).
        const QString groupSocket = startHelper(u"group"_qs, QStringList{u"--allow-uid"_qs, u"65534"_qs,
                                                                         u"--allow-group"_qs, u"root"_qs});
        HelperTunnelController member(groupSocket, &clock);
        test::await(member.initialize(u"wg0"_qs, u"x"_qs));
    }

    // A second helper on the same socket leaves the first one, which still answers, alone.
    void secondHelperLeavesARunningOneAlone()
    {
        const QString socket = startHelper(u"solo"_qs, u"0"_qs);
        QVERIFY(!socket.isEmpty());
        QProcess second;
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(u"nsenter"_qs, enter(kClientNs)
                             + QStringList{QStringLiteral(TIRVO_TUNNELD), "--socket", socket, "--config-dir",
                                           m_dir.filePath(u"solo2"_qs), "--state-dir", m_dir.filePath(u"solo2-state"_qs),
                                           "--allow-uid", "0"});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 1);
        QVERIFY(second.readAll().contains("another helper is already listening"));
        SystemClock clock;
        HelperTunnelController controller(socket, &clock);
        test::await(controller.initialize(u"wg0"_qs, u"x"_qs));

        // Every request is answered, a malformed one with an error.
        QLocalSocket raw;
        raw.connectToServer(socket);
        QVERIFY(raw.waitForConnected(3000));
        raw.write(R"({"id":7,"op":5})" "\n");
        QByteArray answer;
        for (int i = 0; i < 50 && !answer.contains("\"id\":7"); ++i) {
            raw.waitForReadyRead(100);
            answer += raw.readAll();
        }
        QVERIFY2(answer.contains(R"("ok":false)"), answer.constData());
    }

    void engineDeathAndIpv6Leaks_data()
    {
        QTest::addColumn<bool>("killEngine"); // else the link is removed by someone else
        QTest::newRow("engine killed") << true;
        QTest::newRow("link removed by someone else") << false;
    }

    // What the helper made goes when the engine dies or the link is taken away, and global
    // IPv6 is refused only while a tunnel without IPv6 of its own is up.
    void engineDeathAndIpv6Leaks()
    {
        QFETCH(bool, killEngine);
        const QString socket = startHelper(u"engine-"_qs + QString::number(int(killEngine)), u"0"_qs);
        QVERIFY(!socket.isEmpty());
        const QString originalResolver = inClient({"cat", "/etc/resolv.conf"}).output;
        QCOMPARE(inClient({"ping", "-6", "-c1", "-W2", "2001:db8:ffff::1"}).exitCode, 0);

        Client client(socket);
        VpnService &vpn = client.vpn;
        test::await(vpn.connect(ConfigParser::parse(config(), u"x"_qs)));
        QTRY_COMPARE_WITH_TIMEOUT(vpn.currentStage(), TunnelStage::Connected, 15000);
        QVERIFY(inClient({"ping", "-6", "-c1", "-W1", "2001:db8:ffff::1"}).exitCode != 0); // no leak
        QCOMPARE(inClient({"ping", "-6", "-c1", "-W2", "2001:db8::1"}).exitCode, 0);      // on-link stays
        QVERIFY(inClient({"ip", "-6", "route", "show"}).output.contains(u"unreachable ::/1"));

        // The engine dies: within a second the tunnel is reported down and all of it is gone.
        const QList<qint64> engines = processesIn(kClientNs, "wireguard-go", "wg0");
        QCOMPARE(engines.size(), 1);
        QElapsedTimer sinceKill;
        sinceKill.start();
        if (killEngine)
            QCOMPARE(::kill(pid_t(engines.first()), SIGKILL), 0);
        else
            QCOMPARE(inClient({"ip", "link", "del", "wg0"}).exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT(vpn.currentStage() != TunnelStage::Connected, scaled(3000));
        qInfo("%s to not connected: %lld ms", QTest::currentDataTag(), sinceKill.elapsed());
        QVERIFY(sinceKill.elapsed() < scaled(1500));
        QTRY_COMPARE_WITH_TIMEOUT(vpn.currentStage(), TunnelStage::Disconnected, 5000);
        QVERIFY(inClient({"ip", "link", "show", "wg0"}).exitCode != 0);
        QCOMPARE(inClient({"cat", "/etc/resolv.conf"}).output, originalResolver);
        QVERIFY(!inClient({"ip", "-6", "route", "show"}).output.contains(u"unreachable"));
        const QString endpointRoute = inClient({"ip", "route", "show", "192.0.2.1/32"}).output.trimmed();
        QVERIFY2(endpointRoute.isEmpty(), qPrintable(endpointRoute));
        // Nothing leaves in the clear towards the "internet" address.
        QVERIFY(inClient({"ping", "-c1", "-W1", "203.0.113.1"}).exitCode != 0);
        QCOMPARE(inClient({"ping", "-6", "-c1", "-W2", "2001:db8:ffff::1"}).exitCode, 0);
    }

    // A helper killed outright, then started again: it takes the running tunnel over from its
    // record, and a stop then undoes all of it.
    void killedHelperIsTakenOverFromItsRecord()
    {
        const QString socket = startHelper(u"killed"_qs, u"0"_qs);
        QVERIFY(!socket.isEmpty());
        const QString originalResolver = inClient({"cat", "/etc/resolv.conf"}).output;
        {
            Client first(socket);
            test::await(first.vpn.connect(ConfigParser::parse(config(), u"x"_qs)));
            QTRY_COMPARE_WITH_TIMEOUT(first.vpn.currentStage(), TunnelStage::Connected, 15000);
        }
        m_helpers.back()->kill();
        QVERIFY(m_helpers.back()->waitForFinished(5000));
        QFile::remove(socket); // a killed helper leaves its socket file; wait for the new one
        QCOMPARE(inClient({"ping", "-c1", "-W2", "203.0.113.1"}).exitCode, 0); // the tunnel lives on

        QVERIFY(!startHelper(u"killed"_qs, u"0"_qs).isEmpty());
        Client client(socket);
        VpnService &vpn = client.vpn;
        test::await(vpn.initialize());
        QTRY_COMPARE_WITH_TIMEOUT(vpn.currentStage(), TunnelStage::Connected, 5000);
        test::await(vpn.disconnect());
        QTRY_COMPARE_WITH_TIMEOUT(vpn.currentStage(), TunnelStage::Disconnected, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(inClient({"ip", "link", "show", "wg0"}).exitCode != 0, 3000);
        QCOMPARE(inClient({"cat", "/etc/resolv.conf"}).output, originalResolver);
        QVERIFY(!inClient({"ip", "-6", "route", "show"}).output.contains(u"unreachable"));
        QVERIFY(!QFile::exists(m_dir.filePath(u"state/wg0.json"_qs)));
    }

    // A start that outlives the helper's limit on a step (a name-server tool that hangs): the
    // window is told the helper did not answer, and the helper undoes everything it made.
    void startThatTimesOutLeavesNothing()
    {
        const QString tools = toolDir(u"hang"_qs, {{u"resolvconf"_qs, "case \"$1\" in -a) exec sleep 60;; esac\n"
                                                                      "exec /usr/sbin/resolvconf \"$@\"\n"}});
        const QString socket = startHelper(u"hang"_qs, QStringList{u"--allow-uid"_qs, u"0"_qs, u"--tool-dir"_qs, tools});
        QVERIFY(!socket.isEmpty());
        const QString before = machineState();

        Client client(socket);
        VpnService &vpn = client.vpn;
        QElapsedTimer sinceStart;
        sinceStart.start();
        const auto error = test::errorOf<TunnelError>(vpn.connect(ConfigParser::parse(config(), u"x"_qs)));
        QVERIFY(error);
        QCOMPARE(error->text(), u"VPN үйлчилгээ хариу өгсөнгүй. Дахин оролдоно уу."_qs);
        QTRY_COMPARE_WITH_TIMEOUT(vpn.currentStage(), TunnelStage::Disconnected, 20000);
        qInfo("start given up after %lld ms", sinceStart.elapsed());
        QTRY_COMPARE_WITH_TIMEOUT(machineState(), before, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(processesIn(kClientNs, "wireguard-go", "wg0").isEmpty(), 3000);
    }

    // Where systemd-resolved answers names, the tunnel's servers are set on its link and
    // taken back at stop; /etc/resolv.conf is never written.
    void nameServersThroughSystemdResolved()
    {
        const QString calls = m_dir.filePath(u"resolvectl-calls"_qs);
        const QString tools = toolDir(u"resolved"_qs, {{u"resolvectl"_qs, "echo \"$*\" >> " + calls.toUtf8() + "\n"}});
        // The client namespace's own resolver file becomes resolved's stub for this test.
        const QStringList writeResolvConf{"sh", "-c", "cat > /etc/resolv.conf"};
        const QByteArray original = inClient({"cat", "/etc/resolv.conf"}).output.toUtf8();
        const auto restore = qScopeGuard([&] { inClient(writeResolvConf, original); });
        QCOMPARE(inClient(writeResolvConf, "# systemd-resolved's stub listener\nnameserver 127.0.0.53\noptions edns0 trust-ad\n")
                         .exitCode,
                 0);
        const QString socket = startHelper(u"resolved"_qs, QStringList{u"--allow-uid"_qs, u"0"_qs, u"--tool-dir"_qs, tools});
        const QString before = machineState();

        Client client(socket);
        VpnService &vpn = client.vpn;
        const QString withSearch = config().replace(u"DNS = 10.9.0.1"_qs, u"DNS = 10.9.0.1, 10.9.0.53, corp.example"_qs);
        test::await(vpn.connect(ConfigParser::parse(withSearch, u"x"_qs)));
        QTRY_COMPARE_WITH_TIMEOUT(vpn.currentStage(), TunnelStage::Connected, 15000);
        // The three settings go out side by side, in no particular order.
        QStringList settings = readFile(calls).split(u'\n');
        settings.sort();
        QCOMPARE(settings, (QStringList{u"default-route wg0 yes"_qs, u"dns wg0 10.9.0.1 10.9.0.53"_qs,
                                        u"domain wg0 -- ~. corp.example"_qs}));
        test::await(vpn.disconnect());
        QTRY_COMPARE_WITH_TIMEOUT(vpn.currentStage(), TunnelStage::Disconnected, 10000);
        QCOMPARE(readFile(calls).split(u'\n').last(), u"revert wg0"_qs);
        QTRY_COMPARE_WITH_TIMEOUT(machineState(), before, 3000);
    }

    // A name-server tool that cannot be started (its interpreter is missing) fails the start
    // at once, well inside the client's ten seconds, and leaves nothing behind.
    void toolThatCannotStartFailsTheStartAtOnce()
    {
        const QString tools = toolDir(u"unstartable"_qs, {});
        {
            QFile script(QDir(tools).filePath(u"resolvconf"_qs));
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("#!/nonexistent/sh\nexit 0\n");
            script.close();
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        const QString socket =
                startHelper(u"unstartable"_qs, QStringList{u"--allow-uid"_qs, u"0"_qs, u"--tool-dir"_qs, tools});
        QVERIFY(!socket.isEmpty());
        const QString before = machineState();

        Client client(socket);
        QElapsedTimer sinceStart;
        sinceStart.start();
        // Refused by the helper (not given up on by the client after its ten seconds).
        const auto error = test::errorOf<StateError>(client.vpn.connect(ConfigParser::parse(config(), u"x"_qs)));
        const qint64 took = sinceStart.elapsed();
        qInfo("start with an unstartable tool refused after %lld ms", took);
        QVERIFY(error);
        QVERIFY2(took < scaled(5000), qPrintable(QString::number(took)));
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Disconnected, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(processesIn(kClientNs, "wireguard-go", "wg0").isEmpty(), 3000);

        // Once the tool works again, a stop takes back whatever is left.
        {
            QFile script(QDir(tools).filePath(u"resolvconf"_qs));
            QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
            script.write("#!/bin/sh\nexec /usr/sbin/resolvconf \"$@\"\n");
        }
        QLocalSocket raw;
        raw.connectToServer(socket);
        QVERIFY(raw.waitForConnected(3000));
        raw.write(R"({"id":1,"op":"stop"})" "\n");
        QByteArray answer;
        for (int i = 0; i < 100 && !answer.contains(R"("id":1)"); ++i) {
            raw.waitForReadyRead(100);
            answer += raw.readAll();
        }
        QTRY_COMPARE_WITH_TIMEOUT(machineState(), before, 10000);
    }

    // One allowed user holds 1,100 connections: the helper stays within its descriptors and
    // another allowed user is still greeted.
    void connectionFloodLeavesTheSocketToOthers()
    {
        // The other user must reach the socket in this test's folder.
        QVERIFY(QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFileDevice::ExeOther));
        // The helper gets the descriptor limit a service gets by default.
        rlimit own{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &own), 0);
        rlimit serviceDefault = own;
        serviceDefault.rlim_cur = std::min<rlim_t>(1024, own.rlim_max);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &serviceDefault), 0);
        const QString socket = startHelper(u"flood"_qs, QStringList{u"--allow-uid"_qs, u"0"_qs, u"--allow-uid"_qs, u"65534"_qs});
        own.rlim_cur = std::max<rlim_t>(own.rlim_cur, std::min<rlim_t>(4096, own.rlim_max)); // room for the flood here
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &own), 0);
        QVERIFY(!socket.isEmpty());
        const qint64 helperPid = m_helpers.back()->processId();
        const QByteArray path = socket.toLocal8Bit();

        QList<int> flood;
        const auto closeFlood = qScopeGuard([&] {
            for (int fd : flood)
                ::close(fd);
        });
        for (int i = 0; i < 1100; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            QVERIFY(fd >= 0);
            flood.append(fd);
            // A full backlog blocks until the helper has taken (and maybe closed) earlier ones.
            QVERIFY2(connectTo(fd, path),
                     qPrintable(u"connection %1: %2"_qs.arg(i).arg(QString::fromLocal8Bit(std::strerror(errno)))));
        }
        QTest::qWait(300);
        const qint64 descriptors = QDir(u"/proc/%1/fd"_qs.arg(helperPid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
        qInfo("the helper holds %lld descriptors with 1,100 connections open", descriptors);
        QVERIFY2(descriptors < 300, qPrintable(QString::number(descriptors)));

        // Another allowed user, from a child that becomes that user: greeted with the stage.
        QCOMPARE(asOtherUser(socket, nullptr, R"("event":"stage")"), 0);

        // And the flooding user again, once its connections are gone.
        for (int fd : flood)
            ::close(fd);
        flood.clear();
        QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    QLocalSocket again;
                    again.connectToServer(socket);
                    return again.waitForConnected(1000) && again.waitForReadyRead(1000) && again.readLine().contains("\"stage\"");
                }(),
                5000);
    }

    // One user queues 960 starts from 60 connections (16 each, as many as one may have
    // waiting; the user's 64th connection is the client's own) behind a running one. Another user's
    // stop takes effect within a second and no queued start comes after it; SIGTERM ends the
    // helper within five seconds with everything undone.
    void queuedStartsHoldNoStopUp()
    {
        QVERIFY(QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFileDevice::ExeOther));
        const QString socket = startHelper(u"queue"_qs, QStringList{u"--allow-uid"_qs, u"0"_qs, u"--allow-uid"_qs, u"65534"_qs});
        QVERIFY(!socket.isEmpty());
        QProcess &helper = *m_helpers.back();
        const QString before = machineState();
        Client client(socket);
        QElapsedTimer clock;
        qint64 disconnectedAt = -1;
        QObject::connect(&client.vpn, &VpnService::stageChanged, &client.vpn, [&](TunnelStage stage) {
            if (stage == TunnelStage::Disconnected && disconnectedAt < 0 && clock.isValid())
                disconnectedAt = clock.elapsed();
        });

        Json start{{"op", "start"}, {"config", config().toStdString()}, {"killSwitch", false}};
        const auto flood = [&](QList<int> *fds) {
            for (int c = 0; c < 60; ++c) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0 || !connectTo(fd, socket.toLocal8Bit()))
                    return false;
                fds->append(fd);
                QByteArray lines;
                for (int i = 0; i < 16; ++i) {
                    start["id"] = c * 16 + i;
                    lines += QByteArray::fromStdString(start.dump()) + '\n';
                }
                if (::write(fd, lines.constData(), std::size_t(lines.size())) != lines.size())
                    return false;
            }
            // One start runs, one waits: the other 958 are answered as replaced.
            return countAnswers(*fds, "a later start of this user replaced this one", 958, scaled(20000));
        };
        const auto closeAll = [](QList<int> *fds) {
            for (int fd : std::exchange(*fds, {}))
                ::close(fd);
        };
        QList<int> fds;
        const auto closeFlood = qScopeGuard([&] { closeAll(&fds); });

        test::await(client.vpn.connect(ConfigParser::parse(config(), u"x"_qs)));
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Connected, 15000);
        QVERIFY(flood(&fds));
        clock.start();
        QCOMPARE(asOtherUser(socket, R"({"id":1,"op":"stop"})" "\n", R"("id":1,"ok":true)"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(disconnectedAt >= 0, 10000);
        qInfo("another user's stop behind 960 queued starts took effect after %lld ms", disconnectedAt);
        QVERIFY2(disconnectedAt < scaled(1000), qPrintable(QString::number(disconnectedAt)));
        // A start still waiting gave way to the stop: nothing comes up again.
        QTest::qWait(scaled(1000));
        QCOMPARE(client.vpn.currentStage(), TunnelStage::Disconnected);
        QVERIFY(processesIn(kClientNs, "wireguard-go", "wg0").isEmpty());
        closeAll(&fds);

        // The same queue, and the service stops.
        test::await(client.vpn.connect(ConfigParser::parse(config(), u"x"_qs)));
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Connected, 15000);
        QVERIFY(flood(&fds));
        QElapsedTimer ending;
        ending.start();
        helper.terminate();
        QVERIFY(helper.waitForFinished(30000));
        qInfo("SIGTERM behind 960 queued starts: the helper ended after %lld ms", ending.elapsed());
        QVERIFY2(ending.elapsed() < scaled(5000), qPrintable(QString::number(ending.elapsed())));
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper.exitCode(), 0);
        QVERIFY(processesIn(kClientNs, "wireguard-go", "wg0").isEmpty());
        QCOMPARE(machineState(), before);
    }

    // A stopped engine (SIGSTOP) no longer carries traffic: the clients hear "not connected"
    // within a second, and the helper keeps answering others meanwhile, a request that takes
    // its turn (initialize) too, while its reads of the engine fail one after the other.
    void stoppedEngineIsReportedAtOnce()
    {
        const QString socket = startHelper(u"stopped"_qs, u"0"_qs);
        QVERIFY(!socket.isEmpty());
        const QString before = machineState();
        Client client(socket);
        test::await(client.vpn.connect(ConfigParser::parse(config(), u"x"_qs)));
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Connected, 15000);
        const QList<qint64> engines = processesIn(kClientNs, "wireguard-go", "wg0");
        QCOMPARE(engines.size(), 1);
        const auto resume = qScopeGuard([&] { ::kill(pid_t(engines.first()), SIGCONT); });

        // A second client asks again and again, and watches the stage events.
        QLocalSocket probe;
        probe.connectToServer(socket);
        QVERIFY(probe.waitForConnected(3000));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(::kill(pid_t(engines.first()), SIGSTOP), 0);
        qint64 notConnectedAt = -1;
        qint64 slowest = 0;
        QByteArray initialized; // the answer to an initialize sent while the reads fail
        for (int id = 1; clock.elapsed() < scaled(2500); ++id) {
            QElapsedTimer answer;
            answer.start();
            // The first failed read has been told, two more are to come before the tunnel is
            // lost: a request that waits for its turn is answered meanwhile.
            const bool initialize = notConnectedAt >= 0 && initialized.isEmpty();
            probe.write(QByteArray(R"({"id":)") + QByteArray::number(id)
                        + (initialize ? R"(,"op":"initialize","interface":"wg0","name":"x"})" : R"(,"op":"ping"})")
                        + "\n");
            bool answered = false;
            while (!answered && answer.elapsed() < 3000) {
                if (!probe.canReadLine() && !probe.waitForReadyRead(3000))
                    break;
                while (probe.canReadLine()) {
                    const QByteArray line = probe.readLine();
                    if (line.contains(R"("id":)" + QByteArray::number(id) + ',')) {
                        answered = true;
                        if (initialize)
                            initialized = line;
                    }
                    if (notConnectedAt < 0 && line.contains(R"("event":"stage")") && !line.contains(R"("connected")"))
                        notConnectedAt = clock.elapsed();
                }
            }
            QVERIFY(answered);
            slowest = std::max(slowest, answer.elapsed());
            QTest::qWait(20);
        }
        qInfo("stopped engine: not connected after %lld ms; slowest answer meanwhile %lld ms", notConnectedAt, slowest);
        QVERIFY(notConnectedAt >= 0);
        QVERIFY2(notConnectedAt < scaled(1500), qPrintable(QString::number(notConnectedAt)));
        QVERIFY2(initialized.contains(R"("ok":true)"), initialized.constData());
        // Each read waits up to TunnelEngine::kAnswerWithin (250 ms) for the stopped engine: a
        // read that held the loop would hold an answer for about that long.
        QVERIFY2(slowest < scaled(150), qPrintable(QString::number(slowest)));

        // What it made goes, the stopped engine with it.
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Disconnected, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(processesIn(kClientNs, "wireguard-go", "wg0").isEmpty(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(machineState(), before, 5000);
    }

    // A reload (SIGHUP, what an upgrade sends) starts the helper afresh in the same process
    // and keeps the tunnel, which the new helper then serves and takes down; a stop (SIGTERM)
    // takes it down.
    void reloadKeepsTheTunnelStopTakesItDown()
    {
        const QString socket = startHelper(u"reload"_qs, u"0"_qs);
        QVERIFY(!socket.isEmpty());
        const QString before = machineState();
        const qint64 helperPid = m_helpers.back()->processId();
        {
            Client first(socket);
            test::await(first.vpn.connect(ConfigParser::parse(config(), u"x"_qs)));
            QTRY_COMPARE_WITH_TIMEOUT(first.vpn.currentStage(), TunnelStage::Connected, 15000);
        }
        const QList<qint64> engines = processesIn(kClientNs, "wireguard-go", "wg0");
        QCOMPARE(engines.size(), 1);

        QCOMPARE(::kill(pid_t(helperPid), SIGHUP), 0);
        QTest::qWait(500);
        QCOMPARE(m_helpers.back()->state(), QProcess::Running); // the same process, a new program
        QCOMPARE(processesIn(kClientNs, "wireguard-go", "wg0"), engines);
        QCOMPARE(inClient({"ping", "-c1", "-W2", "203.0.113.1"}).exitCode, 0);
        {
            Client again(socket);
            test::await(again.vpn.initialize());
            QTRY_COMPARE_WITH_TIMEOUT(again.vpn.currentStage(), TunnelStage::Connected, 5000);
        }

        m_helpers.back()->terminate();
        QVERIFY(m_helpers.back()->waitForFinished(15000));
        QTRY_VERIFY_WITH_TIMEOUT(processesIn(kClientNs, "wireguard-go", "wg0").isEmpty(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(machineState(), before, 5000);
    }

    // An interface of that name that is not the helper's own is refused and left alone.
    void foreignInterfaceIsLeftAlone()
    {
        QCOMPARE(inClient({"ip", "link", "add", "wg0", "type", "bridge"}).exitCode, 0);
        const QString socket = startHelper(u"foreign"_qs, u"0"_qs);
        SystemClock clock;
        HelperTunnelController controller(socket, &clock);
        const auto refused = test::errorOf<TunnelError>(controller.initialize(u"wg0"_qs, u"x"_qs));
        QVERIFY(refused);
        QVERIFY2(refused->text().contains(u"already exists"), qPrintable(refused->text()));
        QCOMPARE(inClient({"ip", "link", "show", "wg0"}).exitCode, 0); // untouched
        inClient({"ip", "link", "del", "wg0"});
    }

    void dualStackLeavesNoGlobalIpv6OnTheUplink_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("allowedIps");
        QTest::addColumn<bool>("machineHasGlobalRoute"); // 2000::/3 through the uplink's gateway
        QTest::newRow("dual-stack address, IPv4 routes") << u"10.9.0.2/32, fd00:9::2/128"_qs << u"0.0.0.0/0"_qs << false;
        QTest::newRow("tunnel's own IPv6 network only") << u"10.9.0.2/32, fd00:9::2/128"_qs << u"0.0.0.0/0, fd00:9::/64"_qs
                                                        << false;
        QTest::newRow("machine with a 2000::/3 route") << u"10.9.0.2/32, fd00:9::2/128"_qs << u"0.0.0.0/0"_qs << true;
        QTest::newRow("2000::/3 route, IPv4 address") << u"10.9.0.2/32"_qs << u"0.0.0.0/0"_qs << true;
    }

    // While connected, not one packet to a global IPv6 address leaves through the uplink,
    // whatever the Address line and AllowedIPs hold and whatever routes the machine has.
    void dualStackLeavesNoGlobalIpv6OnTheUplink()
    {
        QFETCH(QString, address);
        QFETCH(QString, allowedIps);
        QFETCH(bool, machineHasGlobalRoute);
        const QStringList globalRoute{"ip", "-6", "route", "add", "2000::/3", "via", "2001:db8::1", "dev", "tirvo-e2e-v1"};
        if (machineHasGlobalRoute)
            QCOMPARE(inClient(globalRoute).exitCode, 0);
        const auto removeRoute = qScopeGuard([&] {
            if (machineHasGlobalRoute)
                inClient({"ip", "-6", "route", "del", "2000::/3", "via", "2001:db8::1"});
        });
        const QString socket = startHelper(u"dual-"_qs + QString::number(QTest::currentDataTag()[0]), u"0"_qs);
        QVERIFY(!socket.isEmpty());
        const QString routesBefore = inClient({"ip", "-6", "route", "show"}).output;

        // Outgoing IPv6 on the uplink to anything but the link itself (its prefix, link-local,
        // multicast); counted by a capture that first shows it sees such a packet.
        const auto capture = [] {
            return std::make_unique<Capture>(
                    kClientNs, kMountPins, u"tirvo-e2e-v1"_qs,
                    u"ip6 and not dst net 2001:db8::/64 and not dst net fe80::/10 and not dst net ff00::/8"_qs);
        };
        {
            auto control = capture();
            inClient({"ping", "-6", "-c1", "-W2", "2001:db8:ffff::1"});
            QVERIFY2(!control->packets().isEmpty(), "the capture sees global IPv6 without a tunnel");
        }

        const QString text = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %3\nDNS = 10.9.0.1\n"
                                            "[Peer]\nPublicKey = %2\nEndpoint = 192.0.2.1:51820\nAllowedIPs = %4\n")
                                     .arg(m_clientKey, m_serverKey, address, allowedIps);
        Client client(socket);
        test::await(client.controller.initialize(u"wg0"_qs, u"x"_qs));
        QVERIFY(test::await(client.controller.start(u"192.0.2.1:51820"_qs, text, u"mn.tirvo.vpn.tunnel"_qs)));
        QTRY_COMPARE_WITH_TIMEOUT(inClient({"ping", "-c1", "-W1", "10.9.0.1"}).exitCode, 0, 10000); // connected

        auto dump = capture();
        QVERIFY(inClient({"ping", "-6", "-c2", "-i0.2", "-W1", "2001:db8:ffff::1"}).exitCode != 0);
        QVERIFY(inClient({"ping", "-6", "-c1", "-W1", "2001:db8:1234::1"}).exitCode != 0);
        const QString route = inClient({"ip", "-6", "route", "get", "2001:db8:ffff::1"}).output;
        QVERIFY2(!route.contains(u"dev tirvo-e2e-v1"), qPrintable(route));
        const QStringList leaked = dump->packets();
        QVERIFY2(leaked.isEmpty(), qPrintable(leaked.join(u'\n')));
        QCOMPARE(inClient({"ping", "-6", "-c1", "-W2", "2001:db8::1"}).exitCode, 0); // the link itself stays

        test::await(client.controller.stop(false));
        QTRY_VERIFY_WITH_TIMEOUT(inClient({"ip", "link", "show", "wg0"}).exitCode != 0, 5000);
        // Exactly what was there before: the machine's own 2000::/3 route included.
        QTRY_COMPARE_WITH_TIMEOUT(inClient({"ip", "-6", "route", "show"}).output, routesBefore, 3000);
        QCOMPARE(inClient({"ping", "-6", "-c1", "-W2", "2001:db8:ffff::1"}).exitCode, 0);
    }

    void staleRecordLeavesTheMachinesOwnLinkAlone_data()
    {
        QTest::addColumn<QByteArray>("identity"); // what the record says of its boot and link
        QTest::newRow("an earlier boot's record") << QByteArray(R"("bootId":"00000000-0000-4000-8000-000000000000","ifindex":IFINDEX,)");
        QTest::newRow("an older helper's record") << QByteArray();
    }

    // A record from before a reboot names "wg0", and the machine now has a link of its own of
    // that name, with a route and a name server: none of it is touched, the record is dropped.
    void staleRecordLeavesTheMachinesOwnLinkAlone()
    {
        QFETCH(QByteArray, identity);
        QCOMPARE(inClient({"ip", "link", "add", "wg0", "type", "bridge"}).exitCode, 0);
        const auto cleanup = qScopeGuard([] {
            inClient({"resolvconf", "-d", "wg0", "-f"});
            inClient({"ip", "link", "del", "wg0"});
        });
        QCOMPARE(inClient({"ip", "link", "set", "wg0", "up"}).exitCode, 0);
        QCOMPARE(inClient({"ip", "route", "add", "198.51.100.0/24", "dev", "wg0"}).exitCode, 0);
        QCOMPARE(inClient({"resolvconf", "-a", "wg0"}, "nameserver 198.51.100.53\n").exitCode, 0);
        QVERIFY(inClient({"cat", "/etc/resolv.conf"}).output.contains(u"198.51.100.53"));
        const QString before = machineState();

        const QString stateDir = m_dir.filePath(u"stale-state"_qs);
        QDir().mkpath(stateDir);
        const QByteArray ifindex = inClient({"cat", "/sys/class/net/wg0/ifindex"}).output.trimmed().toUtf8();
        QFile record(QDir(stateDir).filePath(u"wg0.json"_qs));
        QVERIFY(record.open(QIODevice::WriteOnly));
        record.write(R"({"interface":"wg0",)" + QByteArray(identity).replace("IFINDEX", ifindex)
                     + R"("userspace":false,"dns":"resolvconf","endpointRoutes":["198.51.100.0/24 dev wg0"],"leakRoutes":["::/1"]})");
        record.close();

        const QString socket = m_dir.filePath(u"stale-%1.sock"_qs.arg(identity.size()));
        auto helper = std::make_unique<QProcess>();
        helper->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper->start(u"nsenter"_qs, enter(kClientNs)
                              + QStringList{QStringLiteral(TIRVO_TUNNELD), "--socket", socket, "--config-dir",
                                            m_dir.filePath(u"stale-tunnels"_qs), "--state-dir", stateDir, "--allow-uid", "0"});
        QVERIFY(helper->waitForStarted());
        QVERIFY(waitForSocket(socket, *helper));
        m_helpers.push_back(std::move(helper));
        QTRY_VERIFY_WITH_TIMEOUT(!record.exists(), 2000); // dropped at start-up, with no client
        QCOMPARE(machineState(), before);

        SystemClock clock;
        HelperTunnelController controller(socket, &clock);
        const auto refused = test::errorOf<TunnelError>(controller.initialize(u"wg0"_qs, u"x"_qs));
        QVERIFY(refused);
        QCOMPARE(machineState(), before);
        QVERIFY(inClient({"cat", "/etc/resolv.conf"}).output.contains(u"198.51.100.53"));
    }

    void nameServerUndoIsRetried_data()
    {
        QTest::addColumn<QByteArray>("broken"); // what resolvconf -d does while broken
        QTest::newRow("fails") << QByteArray("exit 1");
        QTest::newRow("hangs") << QByteArray("exec sleep 60");
    }

    // The name-server tool fails or hangs at stop: the tunnel goes, the record keeps its
    // name-server part, and the next request takes the entry back once the tool works.
    void nameServerUndoIsRetried()
    {
        QFETCH(QByteArray, broken);
        const QString marker = m_dir.filePath(u"resolvconf-broken"_qs);
        const QString tools = toolDir(u"undo-"_qs + QString::number(broken.size()),
                                      {{u"resolvconf"_qs, "if [ \"$1\" = -d ] && [ -e '" + marker.toUtf8() + "' ]; then "
                                                                  + broken + "; fi\nexec /usr/sbin/resolvconf \"$@\"\n"}});
        const QString socket = startHelper(u"undo-"_qs + QString::number(broken.size()),
                                           QStringList{u"--allow-uid"_qs, u"0"_qs, u"--tool-dir"_qs, tools});
        QVERIFY(!socket.isEmpty());
        const QString originalResolver = inClient({"cat", "/etc/resolv.conf"}).output;
        const QString recordPath = m_dir.filePath(u"state/wg0.json"_qs);

        Client client(socket);
        test::await(client.vpn.connect(ConfigParser::parse(config(), u"x"_qs)));
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Connected, 15000);
        QVERIFY(inClient({"cat", "/etc/resolv.conf"}).output.contains(u"nameserver 10.9.0.1"));

        QFile(marker).open(QIODevice::WriteOnly);
        const auto unbreak = qScopeGuard([&] { QFile::remove(marker); });
        QElapsedTimer stopping;
        stopping.start();
        test::await(client.controller.stop(false));
        QTRY_VERIFY_WITH_TIMEOUT(inClient({"ip", "link", "show", "wg0"}).exitCode != 0, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Disconnected, 20000);
        // Within the client's wait for a stop (6 s), however the tool behaves.
        qInfo("a stop with the name-server tool broken (%s) took %lld ms", broken.constData(), stopping.elapsed());
        QVERIFY2(stopping.elapsed() < scaled(6000), qPrintable(QString::number(stopping.elapsed())));
        QVERIFY(!inClient({"ip", "-6", "route", "show"}).output.contains(u"unreachable"));
        // The dead tunnel's server is still registered, and so it is still recorded.
        QVERIFY(inClient({"cat", "/etc/resolv.conf"}).output.contains(u"nameserver 10.9.0.1"));
        QFile record(recordPath);
        QVERIFY(record.open(QIODevice::ReadOnly));
        const QByteArray kept = record.readAll();
        QVERIFY2(kept.contains(R"("dns":"resolvconf")"), kept.constData());
        record.close();

        QFile::remove(marker);
        test::await(client.controller.stop(false));
        QTRY_COMPARE_WITH_TIMEOUT(inClient({"cat", "/etc/resolv.conf"}).output, originalResolver, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(recordPath), 3000);
    }

    void killedHelperRecoversWithoutAClient_data()
    {
        QTest::addColumn<bool>("engineSurvives");
        QTest::newRow("tunnel still up: taken over") << true;
        QTest::newRow("engine gone too: undone") << false;
    }

    // A helper SIGKILLed with a tunnel up and started again, with no client asking: within a
    // second of its start the tunnel is taken over, or all it left is undone.
    void killedHelperRecoversWithoutAClient()
    {
        QFETCH(bool, engineSurvives);
        const QString name = u"orphan-"_qs + QString::number(int(engineSurvives));
        const QString socket = startHelper(name, u"0"_qs);
        QVERIFY(!socket.isEmpty());
        const QString originalResolver = inClient({"cat", "/etc/resolv.conf"}).output;
        const QString recordPath = m_dir.filePath(u"state/wg0.json"_qs);
        {
            Client first(socket);
            test::await(first.vpn.connect(ConfigParser::parse(config(), u"x"_qs)));
            QTRY_COMPARE_WITH_TIMEOUT(first.vpn.currentStage(), TunnelStage::Connected, 15000);
        }
        m_helpers.back()->kill();
        QVERIFY(m_helpers.back()->waitForFinished(5000));
        QFile::remove(socket);
        if (!engineSurvives) {
            const QList<qint64> engines = processesIn(kClientNs, "wireguard-go", "wg0");
            QCOMPARE(engines.size(), 1);
            ::kill(pid_t(engines.first()), SIGKILL);
            QTRY_VERIFY_WITH_TIMEOUT(inClient({"ip", "link", "show", "wg0"}).exitCode != 0, 3000);
            // What the engine took with it is gone; the rest is what the new helper must undo.
            QVERIFY(inClient({"ip", "-6", "route", "show"}).output.contains(u"unreachable"));
            QVERIFY(inClient({"cat", "/etc/resolv.conf"}).output.contains(u"nameserver 10.9.0.1"));
        }

        QElapsedTimer sinceStart;
        sinceStart.start();
        QVERIFY(!startHelper(name, u"0"_qs).isEmpty());
        if (engineSurvives) {
            // The first thing a client hears is the taken-over tunnel's stage.
            QLocalSocket raw;
            QByteArray greeting;
            QTRY_VERIFY_WITH_TIMEOUT(
                    [&] {
                        if (raw.state() != QLocalSocket::ConnectedState) {
                            raw.connectToServer(socket);
                            raw.waitForConnected(100);
                        }
                        raw.waitForReadyRead(50);
                        greeting += raw.readAll();
                        return greeting.contains("\"stage\":\"connect");
                    }(),
                    scaled(1000));
            qInfo("taken over %lld ms after the start", sinceStart.elapsed());
            QVERIFY(sinceStart.elapsed() < scaled(1500));
            Client client(socket);
            test::await(client.vpn.initialize());
            QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Connected, 5000);
            test::await(client.vpn.disconnect());
            QTRY_COMPARE_WITH_TIMEOUT(client.vpn.currentStage(), TunnelStage::Disconnected, 10000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(recordPath), scaled(1000));
            qInfo("undone %lld ms after the start", sinceStart.elapsed());
        }
        QTRY_VERIFY_WITH_TIMEOUT(inClient({"ip", "link", "show", "wg0"}).exitCode != 0, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(inClient({"cat", "/etc/resolv.conf"}).output, originalResolver, scaled(1000));
        QVERIFY(!inClient({"ip", "-6", "route", "show"}).output.contains(u"unreachable"));
        QVERIFY(inClient({"ip", "route", "show", "192.0.2.1/32"}).output.trimmed().isEmpty());
        QVERIFY(!QFile::exists(recordPath));
    }

    void killedWhileTheEngineMakesItsLink_data()
    {
        QTest::addColumn<bool>("engineLives"); // else a link of that name is somebody else's since
        QTest::newRow("its engine made the link: undone") << true;
        QTest::newRow("another's link of that name since: left alone") << false;
    }

    // The helper is killed the moment its record names the wireguard-go it started (a stand-in
    // kills it, then becomes the real engine), before the link's index is known. The next
    // helper ends that engine and its link as soon as it starts; a link of that name that
    // engine did not make is left alone.
    void killedWhileTheEngineMakesItsLink()
    {
        QFETCH(bool, engineLives);
        const QString name = u"making-"_qs + QString::number(int(engineLives));
        const QString stateDir = m_dir.filePath(name + u"-state"_qs);
        const QString record = QDir(stateDir).filePath(u"wg0.json"_qs);
        const QString engine = QStandardPaths::findExecutable(u"wireguard-go"_qs);
        QVERIFY(!engine.isEmpty());
        // Waits until the record names it (its pid is the engine's: exec keeps it), kills the
        // helper that started it, and becomes the engine.
        QByteArray standIn = R"sh(for i in $(seq 300); do grep -q '"enginePid":'$$'[,}]' RECORD && break; sleep 0.01; done
grep -q '"enginePid":'$$'[,}]' RECORD || exit 1
[ "$(cat /proc/$PPID/comm)" = tirvo-tunneld ] || exit 1
kill -KILL $PPID
exec ENGINE "$@"
)sh";
        standIn.replace("RECORD", "'" + record.toUtf8() + "'").replace("ENGINE", "'" + engine.toUtf8() + "'");
        const QString tools = toolDir(name, {{u"wireguard-go"_qs, standIn}});
        const auto helperArguments = [&](const QString &socket, const QStringList &more) {
            return enter(kClientNs)
                    + QStringList{QStringLiteral(TIRVO_TUNNELD), u"--socket"_qs, socket, u"--config-dir"_qs,
                                  m_dir.filePath(name + u"-tunnels"_qs), u"--state-dir"_qs, stateDir, u"--allow-uid"_qs, u"0"_qs}
                    + more;
        };
        const QString socket = m_dir.filePath(name + u".sock"_qs);
        const QString before = machineState();
        const auto cleanup = qScopeGuard([] {
            for (const qint64 pid : processesIn(kClientNs, "wireguard-go", "wg0"))
                ::kill(pid_t(pid), SIGKILL);
            inClient({"ip", "link", "del", "wg0"});
        });

        QProcess first;
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(u"nsenter"_qs, helperArguments(socket, {u"--tool-dir"_qs, tools}));
        QVERIFY(first.waitForStarted());
        QVERIFY(waitForSocket(socket, first));
        QLocalSocket client;
        client.connectToServer(socket);
        QVERIFY(client.waitForConnected(scaled(3000)));
        const Json initialize{{"id", 1}, {"op", "initialize"}, {"interface", "wg0"}, {"name", "x"}};
        const Json start{{"id", 2}, {"op", "start"}, {"config", config().toStdString()}, {"killSwitch", false}};
        client.write(QByteArray::fromStdString(initialize.dump() + "\n" + start.dump() + "\n"));
        QVERIFY(client.waitForBytesWritten(scaled(3000)));
        QVERIFY(first.waitForFinished(scaled(10000)));
        QCOMPARE(first.exitStatus(), QProcess::CrashExit); // killed by the stand-in, not ended
        QFile::remove(socket);
        QTRY_VERIFY_WITH_TIMEOUT(inClient({"ip", "link", "show", "wg0"}).exitCode == 0, scaled(5000));
        const QList<qint64> engines = processesIn(kClientNs, "wireguard-go", "wg0");
        QCOMPARE(engines.size(), 1);
        const QString left = readFile(record);
        // What the next helper has to go by: the engine, and no index of its link yet.
        QVERIFY2(left.contains(uR"("enginePid":%1,)"_qs.arg(engines.first())) && left.contains(uR"("ifindex":0,)"_qs)
                         && left.contains(uR"("makingLink":true)"_qs),
                 qPrintable(left));

        if (!engineLives) {
            // The engine goes with its link, and somebody makes a link of that name and kind.
            QCOMPARE(::kill(pid_t(engines.first()), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(inClient({"ip", "link", "show", "wg0"}).exitCode != 0, scaled(3000));
            QCOMPARE(inClient({"ip", "tuntap", "add", "dev", "wg0", "mode", "tun"}).exitCode, 0);
        }
        const QString linkBefore = inClient({"ip", "-d", "link", "show", "wg0"}).output;

        QProcess next;
        next.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        next.start(u"nsenter"_qs, helperArguments(socket, {}));
        QVERIFY(next.waitForStarted());
        const auto end = qScopeGuard([&] {
            next.terminate();
            if (!next.waitForFinished(10000))
                next.kill();
        });
        QVERIFY(waitForSocket(socket, next));
        // Taken care of at start-up, with no client asking.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(record), scaled(3000));
        if (engineLives) {
            QTRY_VERIFY_WITH_TIMEOUT(processesIn(kClientNs, "wireguard-go", "wg0").isEmpty(), scaled(3000));
            QTRY_COMPARE_WITH_TIMEOUT(machineState(), before, scaled(3000));
        } else {
            QCOMPARE(inClient({"ip", "-d", "link", "show", "wg0"}).output, linkBefore);
        }
    }

    void missingHelperIsAClearError()
    {
        SystemClock clock;
        HelperTunnelController controller(m_dir.filePath(u"nobody-here.sock"_qs), &clock);
        const auto e = test::errorOf<TunnelError>(controller.initialize(u"wg0"_qs, u"x"_qs));
        QVERIFY(e);
        QCOMPARE(e->text(), u"VPN үйлчилгээ ажиллахгүй байна."_qs);
    }
};

TIRVO_GUARDED_TEST_MAIN(TestTunnelEndToEnd)
#include "tst_tunnel_e2e.moc"
