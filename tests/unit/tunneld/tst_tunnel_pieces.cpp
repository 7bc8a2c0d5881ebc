// The helper's pieces that read what others wrote: the clients' request lines, the engine's
// control-socket answer, the record a previous run left, the WireGuard settings it hands on,
// the byte counters, the choice of name-server manager and the name it registers with, and
// systemd's word on whether a SIGTERM is a stop or a restart.
#include "fixtures/task_helpers.h"
#include "fixtures/test_files.h"
#include "tunneld/core/config_policy.h"
#include "tunneld/core/control_server.h"
#include "tunneld/linux/engine_state.h"
#include "tunneld/linux/service_restart.h"
#include "tunneld/linux/tunnel_dns.h"
#include "tunneld/core/tunnel_plan.h"
#include "tunneld/linux/tunnel_record.h"
#include "tunneld/core/tunnel_statistics.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace tirvo::tunneld;

namespace {

// A WireGuard public key is 32 bytes. The two differ in a single letter so that the checks on the
// dump can tell which peer was read first.
const QByteArray kPeerA = QByteArray(32, 'a');
const QByteArray kPeerB = QByteArray(32, 'b');

// Builds an engine answer with two peers, where each public_key line opens a new peer and the
// lines before the first one belong to the interface itself. The second peer leaves out its
// handshake and tx_bytes, so the test can see what a missing line reads as. `tail` carries the
// errno line that ends an answer; passing nothing gives one that was cut off.
QByteArray dump(const QByteArray &tail)
{
    return "private_key=" + QByteArray(32, 'k').toHex() + "\nlisten_port=51000\npublic_key=" + kPeerA.toHex()
            + "\nendpoint=192.0.2.1:51820\nlast_handshake_time_sec=1800000000\nlast_handshake_time_nsec=250000000\n"
              "rx_bytes=100\ntx_bytes=200\nallowed_ip=0.0.0.0/0\npublic_key="
            + kPeerB.toHex() + "\nendpoint=[2001:db8::1]:51820\nrx_bytes=7\n" + tail;
}

using tirvo::test::writeFile;

} // namespace

// A slot ending in _data fills the table for the slot of the same name, which Qt Test then runs
// once for each row. The class holds no fields, and a test that needs files makes its own
// temporary folder, so no test depends on the order of the slots.
class TestTunnelPieces : public QObject
{
    Q_OBJECT

private slots:
    void requestLines_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("request");
        QTest::newRow("stop") << QByteArray(R"({"id":3,"op":"stop"})" "\n") << true;
        QTest::newRow("no line end, blanks around") << QByteArray(R"(  {"op":"stop","id":-1} )") << true;
        // This is 2^64 - 1, beyond the largest signed 64-bit number, 9223372036854775807. It is
        // still a whole number and has to be accepted. The test compares two parsed requests, not
        // the digits of the id as they were sent.
        QTest::newRow("id too big for a signed integer") << QByteArray(R"({"id":18446744073709551615})") << true;
        // An id is what makes an object a request: the row before this one has no op and still
        // counts, while this one has an op and does not.
        QTest::newRow("no id") << QByteArray(R"({"op":"stop"})") << false;
        QTest::newRow("id as text") << QByteArray(R"({"id":"3"})") << false;
        QTest::newRow("id with a fraction") << QByteArray(R"({"id":3.5})") << false;
        QTest::newRow("id null") << QByteArray(R"({"id":null})") << false;
        QTest::newRow("array") << QByteArray(R"([{"id":3}])") << false;
        // One line carries one request, so a valid object followed by anything but blanks refuses
        // the whole line and does not yield the first object.
        QTest::newRow("two objects") << QByteArray(R"({"id":3}{"id":4})") << false;
        QTest::newRow("cut off") << QByteArray("{\"id\":3,\"op\":\"st") << false;
        // The byte C3 announces a two-byte character, but 28 is a plain bracket and cannot
        // continue it.
        QTest::newRow("invalid UTF-8") << QByteArray("{\"id\":3,\"op\":\"\xC3\x28\"}") << false;
        QTest::newRow("empty line") << QByteArray("\n") << false;
    }

    void requestLines()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, request);
        const auto parsed = ControlServer::parseRequest(line);
        QCOMPARE(parsed.has_value(), request);
        if (parsed) // what the helper writes back reads as the same request
            QCOMPARE(ControlServer::parseRequest(ControlServer::line(*parsed)), parsed);
    }

    void userspaceDump_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("readable");
        QTest::newRow("whole answer") << dump("errno=0\n\n") << true;
        QTest::newRow("engine refused") << dump("errno=19\n\n") << false;
        // Both peers are complete here, yet the answer is refused: without the errno line the
        // reader cannot know whether more peers were to follow.
        QTest::newRow("cut off before errno") << dump({}) << false;
        // "abcd" is hex for two bytes, not 32. One bad key makes the whole answer unreadable,
        // although errno says 0.
        QTest::newRow("key of the wrong size") << QByteArray("public_key=abcd\nerrno=0\n\n") << false;
        // An engine without peers gave a valid answer. It must stay distinct from an unreadable
        // one, so a result is expected here too.
        QTest::newRow("no peers") << QByteArray("listen_port=1\nerrno=0\n\n") << true;
    }

    void userspaceDump()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, readable);
        const auto peers = engine_state::parseUserspaceDump(reply);
        QCOMPARE(peers.has_value(), readable);
        // The remaining checks hold for the two peers of dump() only. The row without peers is
        // readable as well, but starts with listen_port and ends here.
        if (!readable || !reply.startsWith("private_key"))
            return;
        QCOMPARE(peers->size(), 2);
        const PeerState &a = peers->at(0);
        QCOMPARE(a.publicKey, kPeerA);
        QCOMPARE(a.endpoint, u"192.0.2.1:51820"_qs);
        QCOMPARE(a.lastHandshake, 1800000000);
        // 1800000000 s is 1800000000000 ms, and the 250000000 ns beside it add 250 ms.
        QCOMPARE(a.lastHandshakeMs(), 1800000000250LL); // a handshake is told apart within its second
        QCOMPARE(a.rxBytes, 100);
        QCOMPARE(a.txBytes, 200);
        const PeerState &b = peers->at(1);
        QCOMPARE(b.publicKey, kPeerB);
        QCOMPARE(b.endpoint, u"[2001:db8::1]:51820"_qs);
        // The second peer has no handshake line. Zero shows that the first peer's time is not
        // carried over to it.
        QCOMPARE(b.lastHandshake, 0);
        QCOMPARE(b.rxBytes, 7);
    }

    void recordSurvivesARestart()
    {
        TunnelRecord record;
        record.interfaceName = u"wg0"_qs;
        record.userspace = true;
        record.enginePid = 4242;
        record.endpointRoutes = {u"192.0.2.1/32 via 10.0.0.1 dev eth0"_qs};
        record.leakRoutes = {u"::/1"_qs, u"8000::/1"_qs};
        record.dns = TunnelRecord::Dns::Resolved;
        record.nameGuard = true;
        record.endpoints = {u"192.0.2.1"_qs};
        QTemporaryDir dir;
        const QString path = dir.filePath(u"wg0.json"_qs);
        QVERIFY(record.save(path));
        // The mask keeps just the read bits of group and others; comparing with an empty set
        // demands that neither is set.
        QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
        const auto back = TunnelRecord::load(path);
        QVERIFY(back);
        // Comparing JSON covers what toJson() writes, but a field it forgot would be absent from
        // both sides and still match. That is why nameGuard and endpoints are also checked on the
        // loaded record itself.
        QCOMPARE(back->toJson(), record.toJson());
        QVERIFY(back->nameGuard);
        QCOMPARE(back->endpoints, record.endpoints);

        // The first version wrote the name registered with resolvconf.
        const auto old = TunnelRecord::fromJson(R"({"interface":"wg0","dns":"wg0","userspace":"yes","leakRoutes":[1,"::/1"]})");
        QVERIFY(old);
        // "wg0" is not the name of a manager but of a resolvconf registration, so it has to be
        // read as Resolvconf; otherwise a stop would not know whom to ask to take the servers
        // back.
        QCOMPARE(old->dns, TunnelRecord::Dns::Resolvconf);
        // The text "yes" is not a JSON boolean and reads as false, without making the rest of the
        // record unusable.
        QCOMPARE(old->userspace, false);
        // The number 1 in the list is dropped and the route beside it kept, so one odd entry does
        // not lose the routes that still have to be removed.
        QCOMPARE(old->leakRoutes, QStringList{u"::/1"_qs});

        // A record needs a whole JSON object with a non-empty text as its interface. These fail in
        // turn as an array, an empty name, a number, a cut-off object and no bytes at all.
        for (const QByteArray &notARecord : {QByteArray("[]"), QByteArray("{\"interface\":\"\"}"), QByteArray("{\"interface\":7}"),
                                             QByteArray("{\"interface\":\"wg0\""), QByteArray()})
            QVERIFY2(!TunnelRecord::fromJson(notARecord), notARecord.constData());
    }

    void planKeepsEveryPeerAlive()
    {
        const QString key = u"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="_qs;
        const QString text = "[Interface]\nPrivateKey = " + key + "\nAddress = 10.9.0.2\nDNS = 10.9.0.1, corp.example\n"
                "[Peer]\nPublicKey = " + key + "\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0\n"
                "[Peer]\nPublicKey = " + key + "\nEndpoint = vpn.example.mn:51820\nAllowedIPs = 10.0.0.0/8\nPersistentKeepalive = 10\n"
                "[Peer]\nPublicKey = " + key + "\nAllowedIPs = 10.1.0.0/16\nPersistentKeepalive = off\n";
        const TunnelPlan plan = ConfigPolicy::check(text);
        // The first peer names no keepalive and the third says off; both get 25. The second peer's
        // own 10 stays as written.
        QCOMPARE(plan.wgConfig().count(u"PersistentKeepalive = 25"_qs), 2);
        QCOMPARE(plan.wgConfig().count(u"PersistentKeepalive = 10"_qs), 1);
        QVERIFY(!plan.wgConfig().contains(u"off"_qs));
        // Address and DNS are wg-quick's additions, which the plain WireGuard settings format does
        // not know. They leave the text and come back as the plan's own lists below.
        QVERIFY(!plan.wgConfig().contains(u"Address"_qs) && !plan.wgConfig().contains(u"DNS"_qs));
        // The third peer has no Endpoint and adds no entry, not even an empty one.
        QCOMPARE(plan.endpoints(), (QStringList{u"192.0.2.1:51820"_qs, u"vpn.example.mn:51820"_qs}));
        // An address without a prefix length stands for that single host, hence /32.
        QCOMPARE(plan.addresses, QStringList{u"10.9.0.2/32"_qs});
        // The default route is split into two halves. Each is more specific than a /0, so together
        // they outweigh the machine's own default route without replacing it. The narrower
        // networks are kept as they are.
        QCOMPARE(plan.routes, (QStringList{u"0.0.0.0/1"_qs, u"128.0.0.0/1"_qs, u"10.0.0.0/8"_qs, u"10.1.0.0/16"_qs}));
        // The DNS line mixes both kinds: entries that are addresses become servers, and the others
        // search domains.
        QCOMPARE(plan.dns, QStringList{u"10.9.0.1"_qs});
        QCOMPARE(plan.searchDomains, QStringList{u"corp.example"_qs});
    }

    void trafficOncePerSecond()
    {
        TrafficMeter meter;
        QVERIFY(!meter.add(0, 0, 0));
        // Less than a second after the first sample no rate is given, and this sample must not
        // become the new starting point either: the next rate is still counted from the zeros at
        // time 0.
        QVERIFY(!meter.add(5000, 5000, 999));
        const auto first = meter.add(2048, 1024, 1000);
        QVERIFY(first);
        // 2048 bytes over the 1000 ms since the first sample make 2 KiB/s.
        QCOMPARE(first->downloadKiBps, 2.0);
        QCOMPARE(first->uploadKiBps, 1.0);
        // 4096 more bytes, but over 2000 ms: the rate is divided by the time that really passed,
        // giving 2 KiB/s and not 4.
        const auto slow = meter.add(2048 + 4096, 1024, 3000);
        QVERIFY(slow);
        QCOMPARE(slow->downloadKiBps, 2.0);
        const auto restarted = meter.add(10, 10, 4000); // the engine's counters began again
        QVERIFY(restarted);
        // The count fell from 6144 to 10. A plain difference would be negative, so this interval
        // reports zero.
        QCOMPARE(restarted->downloadKiBps, 0.0);
        QCOMPARE(restarted->uploadKiBps, 0.0);
    }

    void nameServerManager_data()
    {
        QTest::addColumn<QByteArray>("resolvConf");
        QTest::addColumn<bool>("linkedIntoResolved");
        QTest::addColumn<bool>("haveResolvectl");
        QTest::addColumn<bool>("resolved");
        const QByteArray stub = "# managed\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n";
        QTest::newRow("stub listener") << stub << false << true << true;
        QTest::newRow("linked to resolved's own file") << QByteArray("nameserver 9.9.9.9\n") << true << true << true;
        // A second server means programs may ask past resolved, so the stub has to be the only one
        // listed.
        QTest::newRow("stub beside another server") << stub + "nameserver 192.0.2.53\n" << false << true << false;
        QTest::newRow("plain servers") << QByteArray("nameserver 192.0.2.53\n") << false << true << false;
        // Without resolvectl there is no way to hand resolved the servers, so the choice falls to
        // resolvconf even though the stub is in use.
        QTest::newRow("stub but no resolvectl") << stub << false << false << false;
    }

    void nameServerManager()
    {
        QFETCH(QByteArray, resolvConf);
        QFETCH(bool, linkedIntoResolved);
        QFETCH(bool, haveResolvectl);
        QFETCH(bool, resolved);
        QTemporaryDir dir;
        TunnelDns::Tools tools;
        tools.resolvectl = dir.filePath(u"resolvectl"_qs);
        // The path is set in both cases; whether a file stands there is what tells if the tool is
        // installed.
        if (haveResolvectl)
            writeFile(tools.resolvectl, "#!/bin/sh\n", true);
        writeFile(dir.filePath(u"target"_qs), resolvConf);
        tools.resolvConfPath = dir.filePath(u"resolv.conf"_qs);
        if (linkedIntoResolved) {
            // A link whose target names resolved's folder (the target need not exist here).
            QVERIFY(QFile::link(u"/run/systemd/resolve/resolv.conf"_qs, tools.resolvConfPath));
        } else {
            writeFile(tools.resolvConfPath, resolvConf);
        }
        QCOMPARE(TunnelDns(tools).activeBackend(),
                 resolved ? TunnelRecord::Dns::Resolved : TunnelRecord::Dns::Resolvconf);
    }

    void resolvconfRecordName_data()
    {
        QTest::addColumn<bool>("debianResolvconf");
        // One line for each call, in order: the registration by apply(), then the deletions by
        // undo().
        QTest::addColumn<QByteArray>("calls");
        // Debian's resolvconf: a name its interface-order puts before the uplinks, and at stop
        // also the bare name that earlier helpers registered.
        QTest::newRow("Debian's resolvconf") << true << QByteArray("-a tun.wg0 -m 0 -x\n-d tun.wg0 -f\n-d wg0 -f\n");
        // openresolv has no interface-order file, so the bare name is used and a single deletion
        // is enough.
        QTest::newRow("openresolv") << false << QByteArray("-a wg0 -m 0 -x\n-d wg0 -f\n");
    }

    // The record the tunnel's servers are registered under, and what a stop deletes.
    void resolvconfRecordName()
    {
        QFETCH(bool, debianResolvconf);
        QFETCH(QByteArray, calls);
        QTemporaryDir dir;
        const QString log = dir.filePath(u"calls"_qs);
        TunnelDns::Tools tools;
        tools.environment = QProcessEnvironment::systemEnvironment();
        tools.resolvconf = dir.filePath(u"resolvconf"_qs);
        writeFile(tools.resolvconf, "#!/bin/sh\necho \"$*\" >> '" + log.toUtf8() + "'\n/bin/cat > /dev/null\n", true);
        tools.interfaceOrderPath = dir.filePath(u"interface-order"_qs);
        // The presence of this file is the only difference between the two rows. In its order
        // tun.wg0 matches tun*, ahead of eth*, while a bare wg0 would match just the final * and
        // come after the uplinks.
        if (debianResolvconf)
            writeFile(tools.interfaceOrderPath, "lo.inet\ntun*\neth*\n*\n");
        TunnelDns dns(tools);
        QVERIFY(tirvo::test::await(dns.apply(TunnelRecord::Dns::Resolvconf, u"wg0"_qs, {u"10.8.0.1"_qs}, {})));
        QVERIFY(tirvo::test::await(dns.undo(TunnelRecord::Dns::Resolvconf, u"wg0"_qs)));
        QFile written(log);
        QVERIFY(written.open(QIODevice::ReadOnly));
        // The whole log is compared, so an extra call or a changed order fails as well.
        QCOMPARE(written.readAll(), calls);
    }

    void stopOrRestart_data()
    {
        QTest::addColumn<QByteArray>("cgroup");
        QTest::addColumn<QByteArray>("jobs");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<bool>("restarting");
        // The line starting with 0:: is the unified cgroup hierarchy; the last part of its path
        // names the unit.
        const QByteArray service = "0::/system.slice/tirvo-tunneld.service\n";
        // The columns are job number, unit, job type and state. The type has to be read from its
        // own column, on the line of the right unit.
        const QByteArray restart = "1742 tirvo-tunneld.service restart running\n";
        QTest::newRow("systemctl restart") << service << restart << u"tirvo-tunneld.service"_qs << true;
        QTest::newRow("systemctl stop") << service << QByteArray("1742 tirvo-tunneld.service stop running\n")
                                        << u"tirvo-tunneld.service"_qs << false;
        // The first unit's name merely begins with ours and the second is unrelated, so the name
        // must match as a whole column, not as a piece of text.
        QTest::newRow("another unit restarting")
                << service << QByteArray("9 tirvo-tunneld.service.d restart running\n10 cron.service restart waiting\n")
                << u"tirvo-tunneld.service"_qs << false;
        QTest::newRow("no jobs") << service << QByteArray("No jobs running.\n") << u"tirvo-tunneld.service"_qs << false;
        // A hybrid hierarchy's controllers come first; only the unified line names the unit.
        QTest::newRow("hybrid hierarchy") << "12:pids:/system.slice/tirvo-tunneld.service\n" + service << restart
                                          << u"tirvo-tunneld.service"_qs << true;
        // A session scope is not a service, so the unit name is empty. The job list does hold a
        // restart, which must not count for a process outside that service.
        QTest::newRow("outside a service") << QByteArray("0::/user.slice/user-1000.slice/session-2.scope\n") << restart
                                           << QString() << false;
        QTest::newRow("the root cgroup") << QByteArray("0::/\n") << restart << QString() << false;
    }

    void stopOrRestart()
    {
        QFETCH(QByteArray, cgroup);
        QFETCH(QByteArray, jobs);
        QFETCH(QString, unit);
        QFETCH(bool, restarting);
        QCOMPARE(serviceUnitOf(cgroup), unit);
        // The job list is consulted only when a unit was found, since an empty name identifies no
        // job.
        QCOMPARE(!unit.isEmpty() && restartListed(jobs, unit), restarting);
    }

    // The same through a stand-in systemctl, as the helper asks it on SIGTERM.
    void restartAskedOfSystemctl_data()
    {
        QTest::addColumn<QByteArray>("answer"); // the stand-in's script
        QTest::addColumn<bool>("restarting");
        QTest::newRow("restart listed") << QByteArray("echo '7 tirvo-tunneld.service restart running'") << true;
        QTest::newRow("stop listed") << QByteArray("echo '7 tirvo-tunneld.service stop running'") << false;
        // The output does list the restart, but a failed command's output is not believed, and the
        // signal counts as a stop.
        QTest::newRow("systemctl fails") << QByteArray("echo '7 tirvo-tunneld.service restart running'; exit 1") << false;
        // No answer comes and the result must be false. With exec the sleep takes the shell's
        // place, so ending that process leaves no child running.
        QTest::newRow("systemctl hangs") << QByteArray("exec sleep 30") << false;
    }

    void restartAskedOfSystemctl()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, restarting);
        QTemporaryDir dir;
        writeFile(dir.filePath(u"cgroup"_qs), "0::/system.slice/tirvo-tunneld.service\n");
        writeFile(dir.filePath(u"systemctl"_qs),
                  "#!/bin/sh\n[ \"$*\" = 'list-jobs --no-legend --no-pager' ] || exit 2\n" + answer + "\n", true);
        QCOMPARE(tirvo::test::await(serviceIsRestarting(dir.path(), dir.filePath(u"cgroup"_qs))), restarting);
    }

    void resolvedUndo_data()
    {
        QTest::addColumn<bool>("linkThere");
        QTest::addColumn<bool>("resolvectlThere");
        QTest::addColumn<bool>("undone");
        // resolvectl fails here: only a revert that is needed can fail.
        QTest::newRow("link there: the revert is needed and failed") << true << true << false;
        // resolvectl is there and would exit with 1, so success here shows that its failure does
        // not count once the link is gone.
        QTest::newRow("link deleted: its servers went with it") << false << true << true;
        QTest::newRow("resolved removed: its servers went with it") << true << false << true;
    }

    void resolvedUndo()
    {
        QFETCH(bool, linkThere);
        QFETCH(bool, resolvectlThere);
        QFETCH(bool, undone);
        QTemporaryDir dir;
        TunnelDns::Tools tools;
        // Stands in for the system's folder of network links, where a link exists if an entry has
        // its name. This lets the test add or leave out wg0 without touching the machine's
        // network.
        tools.linkFolder = dir.filePath(u"net"_qs);
        QVERIFY(QDir().mkpath(tools.linkFolder));
        if (linkThere)
            QVERIFY(QDir().mkpath(QDir(tools.linkFolder).filePath(u"wg0"_qs)));
        tools.resolvectl = dir.filePath(u"resolvectl"_qs);
        if (resolvectlThere)
            writeFile(tools.resolvectl, "#!/bin/sh\nexit 1\n", true);
        QCOMPARE(tirvo::test::await(TunnelDns(tools).undo(TunnelRecord::Dns::Resolved, u"wg0"_qs)), undone);
    }
};

QTEST_GUILESS_MAIN(TestTunnelPieces)
#include "tst_tunnel_pieces.moc"
