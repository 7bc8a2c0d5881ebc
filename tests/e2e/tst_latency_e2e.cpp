// Round trips by ICMP echo between network namespaces: a near server behind a link that adds
// 20 ms and a far one behind 80 ms (netem, where the kernel has it), and an address where
// nothing answers. Measured through this user's ping socket, and by the tunnel helper when the
// namespace allows ping sockets to no group; the helper's request refuses what it must.
#include "app/session/server_list_model.h"
#include "app/session/server_sort_model.h"
#include "fixtures/guarded_test.h"
#include "fixtures/task_helpers.h"
#include "fixtures/time_limits.h"
#include "netns_commands.h"
#include "common/icmp_echo.h"
#include "platform/icmp_latency_probe.h"
#include "protocol/helper_protocol.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

using namespace tirvo;

namespace {

// Named with this run's tag, as the laboratories are (netns_commands.h).
const QString kClient = u"tirvo-lat-"_qs + test::labTag() + u"-c"_qs;
const QString kNear = u"tirvo-lat-"_qs + test::labTag() + u"-near"_qs;
const QString kFar = u"tirvo-lat-"_qs + test::labTag() + u"-far"_qs;
const QString kNearHost = QStringLiteral("10.231.1.2");
const QString kFarHost = QStringLiteral("10.231.2.2");
const QString kSilentHost = QStringLiteral("10.231.1.9"); // on the near link; nobody has it
constexpr double kNearDelayMs = 20;
constexpr double kFarDelayMs = 80;

using test::run;
using Ran = test::Run;

Ran ip(const QStringList &args)
{
    return run(QStringLiteral("ip"), args);
}

Ran inNs(const QString &ns, const QStringList &command)
{
    return run(QStringLiteral("ip"), QStringList{u"netns"_qs, u"exec"_qs, ns} + command);
}

void removeNamespaces()
{
    for (const QString &ns : {kClient, kNear, kFar})
        ip({u"netns"_qs, u"del"_qs, ns});
}

// What interrupted runs left: this test's namespaces whose tag is the id of a process that has
// ended (as scripts/lab's "up" takes down such laboratories).
void removeAbandonedNamespaces()
{
    static const QRegularExpression named(u"^tirvo-lat-(\\d+)-(c|near|far)$"_qs);
    for (const QString &ns : QDir(u"/run/netns"_qs).entryList(QDir::Files | QDir::System)) {
        const QRegularExpressionMatch match = named.match(ns);
        if (match.hasMatch() && match.captured(1) != test::labTag() && !QFileInfo::exists(u"/proc/"_qs + match.captured(1)))
            ip({u"netns"_qs, u"del"_qs, ns});
    }
}

// This thread's sockets are made in `ns` while it lives; then in the test's own namespace again.
class InNamespace
{
public:
    explicit InNamespace(const QString &ns)
    {
        m_own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(qPrintable(u"/run/netns/"_qs + ns), O_RDONLY | O_CLOEXEC);
        m_entered = m_own >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            ::close(target);
    }
    ~InNamespace()
    {
        if (m_entered)
            ::setns(m_own, CLONE_NEWNET);
        if (m_own >= 0)
            ::close(m_own);
    }
    bool entered() const { return m_entered; }

private:
    int m_own = -1;
    bool m_entered = false;
};

} // namespace

class TestLatencyEndToEnd : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    bool m_delayed = false; // the links add their delays
    QList<std::optional<double>> m_byPingSocket, m_byHelper; // the figures each way measured
    std::vector<std::unique_ptr<QProcess>> m_helpers;

    // The helper in the client namespace, for root; its socket.
    QString startHelper(const QString &name)
    {
        const QString socket = m_dir.filePath(name + u".sock"_qs);
        auto helper = std::make_unique<QProcess>();
        helper->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper->start(u"ip"_qs, {u"netns"_qs, u"exec"_qs, kClient, QStringLiteral(TIRVO_TUNNELD), u"--socket"_qs, socket,
                                 u"--config-dir"_qs, m_dir.filePath(name + u"-tunnels"_qs), u"--state-dir"_qs,
                                 m_dir.filePath(name + u"-state"_qs), u"--allow-uid"_qs, u"0"_qs});
        if (!helper->waitForStarted())
            return {};
        const bool listening = test::waitForSocket(socket, *helper);
        m_helpers.push_back(std::move(helper));
        return listening ? socket : QString();
    }

    void allowPing(bool allowed)
    {
        const Ran set = inNs(kClient, {u"sysctl"_qs, u"-qw"_qs,
                                       allowed ? u"net.ipv4.ping_group_range=0 2147483647"_qs
                                               : u"net.ipv4.ping_group_range=1 0"_qs});
        QVERIFY2(set.exitCode == 0, qPrintable(set.output));
    }

    // Near and far answer, the silent address does not, and sorted by round trip the silent
    // one comes last (whatever the links' delays).
    static void checkFigures(const QList<std::optional<double>> &figures)
    {
        QCOMPARE(figures.size(), 3);
        QVERIFY(figures[0] && figures[1]);
        QVERIFY2(!figures[2], "nobody has that address");
        QCOMPARE(namesByLatency(figures).last(), u"silent"_qs);
    }

    // With the links' delays: each figure within 5 ms of its link's, the near one first.
    static void checkDelays(const QList<std::optional<double>> &figures)
    {
        qInfo("near %.2f ms, far %.2f ms", *figures[0], *figures[1]);
        QVERIFY2(qAbs(*figures[0] - kNearDelayMs) <= 5, qPrintable(QString::number(*figures[0])));
        QVERIFY2(qAbs(*figures[1] - kFarDelayMs) <= 5, qPrintable(QString::number(*figures[1])));
        QCOMPARE(namesByLatency(figures), (QStringList{u"near"_qs, u"far"_qs, u"silent"_qs}));
    }

    // The rows a picker sorted by round trip would show, from figures by host.
    static QStringList namesByLatency(const QList<std::optional<double>> &figures)
    {
        ServerListModel list;
        const QStringList hosts{kNearHost, kFarHost, kSilentHost};
        QList<ServerInfo> servers;
        QHash<QString, ServerListModel::Latency> byHost;
        for (qsizetype i = 0; i < hosts.size(); ++i) {
            ServerInfo s;
            s.id = i + 1;
            s.name = QStringList{u"near"_qs, u"far"_qs, u"silent"_qs}[i];
            s.endpoint = hosts[i] + u":51820"_qs;
            servers.prepend(s); // listed silent, far, near
            byHost.insert(hosts[i], {figures[i], false});
        }
        list.setServers(servers);
        list.setLatencies(byHost);
        ServerSortModel sorted(&list);
        sorted.setOrder(ServerSortModel::Order::ByLatency);
        QStringList names;
        for (int row = 0; row < sorted.rowCount(); ++row)
            names.append(sorted.data(sorted.index(row, 0), ServerListModel::NameRole).toString());
        return names;
    }

    // One line to the helper and its answer.
    static nlohmann::json ask(const QString &socket, const nlohmann::json &request)
    {
        QLocalSocket client;
        client.connectToServer(socket);
        if (!client.waitForConnected(3000))
            return {};
        client.write(QByteArray::fromStdString(request.dump()) + '\n');
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 5000) {
            while (client.canReadLine()) {
                const auto line = nlohmann::json::parse(client.readLine().toStdString(), nullptr, false);
                if (line.is_object() && line.contains(protocol::kId))
                    return line;
            }
            client.waitForReadyRead(100);
        }
        return {};
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("needs root for network namespaces");
        removeAbandonedNamespaces();
        removeNamespaces(); // what an interrupted run with this tag left
        for (const QString &ns : {kClient, kNear, kFar})
            QVERIFY(ip({u"netns"_qs, u"add"_qs, ns}).exitCode == 0);
        const struct
        {
            QString ns, link, clientAddress, serverAddress;
        } links[] = {{kNear, u"lat-near"_qs, u"10.231.1.1/24"_qs, kNearHost + u"/24"_qs},
                     {kFar, u"lat-far"_qs, u"10.231.2.1/24"_qs, kFarHost + u"/24"_qs}};
        for (const auto &l : links) {
            QVERIFY(ip({u"-n"_qs, kClient, u"link"_qs, u"add"_qs, l.link, u"type"_qs, u"veth"_qs, u"peer"_qs, u"name"_qs,
                        u"eth0"_qs, u"netns"_qs, l.ns})
                            .exitCode == 0);
            QVERIFY(ip({u"-n"_qs, kClient, u"addr"_qs, u"add"_qs, l.clientAddress, u"dev"_qs, l.link}).exitCode == 0);
            QVERIFY(ip({u"-n"_qs, kClient, u"link"_qs, u"set"_qs, l.link, u"up"_qs}).exitCode == 0);
            QVERIFY(ip({u"-n"_qs, l.ns, u"addr"_qs, u"add"_qs, l.serverAddress, u"dev"_qs, u"eth0"_qs}).exitCode == 0);
            QVERIFY(ip({u"-n"_qs, l.ns, u"link"_qs, u"set"_qs, u"eth0"_qs, u"up"_qs}).exitCode == 0);
        }
        QVERIFY(ip({u"-n"_qs, kClient, u"link"_qs, u"set"_qs, u"lo"_qs, u"up"_qs}).exitCode == 0);
        // The delay on each server's way back: a round trip gains it once.
        const Ran nearDelay = inNs(kNear, {u"tc"_qs, u"qdisc"_qs, u"add"_qs, u"dev"_qs, u"eth0"_qs, u"root"_qs,
                                           u"netem"_qs, u"delay"_qs, u"20ms"_qs});
        const Ran farDelay = inNs(kFar, {u"tc"_qs, u"qdisc"_qs, u"add"_qs, u"dev"_qs, u"eth0"_qs, u"root"_qs,
                                         u"netem"_qs, u"delay"_qs, u"80ms"_qs});
        m_delayed = nearDelay.exitCode == 0 && farDelay.exitCode == 0;
        if (!m_delayed)
            qInfo("no netem here (%s): the figures are checked without added delay; scripts/vm checks them with it "
                  "on Debian's own kernel",
                  qPrintable(nearDelay.output.trimmed()));
    }

    void cleanupTestCase()
    {
        for (auto &helper : m_helpers) {
            helper->terminate();
            helper->waitForFinished(10000);
        }
        m_helpers.clear();
        removeNamespaces();
    }

    // This user's own ping socket, where the namespace allows it: three echoes a host, the
    // median, nothing for the silent address after its second; the nearer sorted first.
    void pingSocketFigures()
    {
        allowPing(true);
        IcmpLatencyProbe probe(m_dir.filePath(u"no-helper.sock"_qs)); // never asked
        QList<std::optional<double>> figures;
        QElapsedTimer took;
        {
            InNamespace client(kClient);
            QVERIFY(client.entered());
            QVERIFY(icmp::pingSocketsAllowed());
            took.start();
            figures = test::await(probe.measure({kNearHost, kFarHost, kSilentHost}));
        }
        checkFigures(figures);
        QVERIFY2(took.elapsed() < test::scaled(2500), qPrintable(QString::number(took.elapsed()))); // the silent host's one second
        m_byPingSocket = figures;
    }

    // Ping sockets allowed to no group: the helper measures (as root, through its raw
    // socket), once; asked again within ten seconds, the client does not even ask.
    void helperMeasuresWhenPingSocketsAreNotAllowed()
    {
        allowPing(false);
        const QString socket = startHelper(u"probe"_qs);
        QVERIFY(!socket.isEmpty());
        IcmpLatencyProbe probe(socket);
        QList<std::optional<double>> figures;
        {
            InNamespace client(kClient);
            QVERIFY(client.entered());
            QVERIFY(!icmp::pingSocketsAllowed());
            figures = test::await(probe.measure({kNearHost, kFarHost, kSilentHost}));
            const auto again = test::errorOf<LatencyProbe::Unavailable>(probe.measure({kNearHost}));
            QVERIFY(again);
        }
        checkFigures(figures);
        m_byHelper = figures;
    }

    // Both ways, the figures show the links' added delays: where this kernel has netem (the
    // virtual machine's Debian kernel has; scripts/vm runs the same check there).
    void figuresFollowTheLinksDelays()
    {
        if (!m_delayed)
            QSKIP("this kernel has no netem: the delays are checked by scripts/vm on Debian's own kernel");
        QVERIFY(m_byPingSocket.size() == 3 && m_byHelper.size() == 3);
        checkDelays(m_byPingSocket);
        checkDelays(m_byHelper);
    }

    // The helper's bounds: at most 64 hosts, the addresses a server could have and nothing
    // else, one request a user in ten seconds (a refused request does not count).
    void helperRefusesWhatItMust()
    {
        const QString socket = startHelper(u"bounds"_qs);
        QVERIFY(!socket.isEmpty());
        auto request = [](nlohmann::json hosts) {
            nlohmann::json r = {{"id", 7}, {"op", "probe"}};
            if (!hosts.is_null())
                r["hosts"] = std::move(hosts);
            return r;
        };
        nlohmann::json tooMany = nlohmann::json::array();
        for (int i = 0; i < protocol::kProbeHostLimit + 1; ++i)
            tooMany.push_back("10.231.1." + std::to_string(i + 1));
        const struct
        {
            const char *what;
            nlohmann::json request;
            std::string error;
        } refused[] = {
            {"no hosts", request(nullptr), "probe needs a list of hosts"},
            {"an empty list", request(nlohmann::json::array()), "probe needs a list of hosts"},
            {"65 hosts", request(tooMany), "probe takes at most 64 hosts"},
            {"a name", request({"example.com"}), "probe takes the IPv4 addresses of VPN servers only"},
            {"this machine", request({kNearHost.toStdString(), "127.0.0.1"}), "probe takes the IPv4 addresses of VPN servers only"},
            {"multicast", request({"224.0.0.1"}), "probe takes the IPv4 addresses of VPN servers only"},
            {"link-local", request({"169.254.10.1"}), "probe takes the IPv4 addresses of VPN servers only"},
            {"nothing", request({"0.0.0.0"}), "probe takes the IPv4 addresses of VPN servers only"},
            {"broadcast", request({"255.255.255.255"}), "probe takes the IPv4 addresses of VPN servers only"},
            {"IPv6", request({"2001:db8::1"}), "probe takes the IPv4 addresses of VPN servers only"},
            {"a number", request({5}), "probe takes the IPv4 addresses of VPN servers only"},
        };
        for (const auto &r : refused) {
            const nlohmann::json answer = ask(socket, r.request);
            QVERIFY2(answer.value("ok", true) == false, r.what);
            QCOMPARE(answer.value("error", std::string()), r.error);
        }
        // The first request that passes is served (measured in the helper's namespace), its
        // limit of 64 hosts included ...
        nlohmann::json atLimit = {kNearHost.toStdString(), kSilentHost.toStdString()};
        for (int i = 0; atLimit.size() < std::size_t(protocol::kProbeHostLimit); ++i)
            atLimit.push_back("10.231.1." + std::to_string(10 + i));
        const nlohmann::json served = ask(socket, request(atLimit));
        QVERIFY2(served.value("ok", false), served.dump().c_str());
        QCOMPARE(served["roundTrips"].size(), std::size_t(protocol::kProbeHostLimit));
        QVERIFY(served["roundTrips"][0].is_number());
        for (std::size_t i = 1; i < served["roundTrips"].size(); ++i)
            QVERIFY(served["roundTrips"][i].is_null());
        // ... and the next within ten seconds is not, on another connection too.
        const nlohmann::json tooSoon = ask(socket, request({kNearHost.toStdString()}));
        QCOMPARE(tooSoon.value("ok", true), false);
        QCOMPARE(tooSoon.value("error", std::string()), std::string("one probe a user every 10 s"));
    }
};

TIRVO_GUARDED_TEST_MAIN(TestLatencyEndToEnd)
#include "tst_latency_e2e.moc"
