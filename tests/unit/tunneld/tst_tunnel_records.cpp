// What the helper keeps about a tunnel and what it may undo: which IPv6 routes keep global
// IPv6 off the uplink, which recorded routes are still there, and a record's way through a
// restart (another boot, an older helper, an unreadable file, an undo that failed).
#include "fixtures/task_helpers.h"
#include "tunneld/core/config_policy.h"
#include "tunneld/core/tunnel_plan.h"
#include "tunneld/linux/tunnel_record.h"
#include "tunneld/linux/tunnel_routes.h"
#include "tunneld/linux/tunnel_setup.h"

#include <QTemporaryDir>
#include <QtTest>

#include <linux/rtnetlink.h>

using namespace tirvo::tunneld;

namespace {

const QString kKey = u"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="_qs;

TunnelPlan planFor(const QString &addresses, const QString &allowedIps)
{
    return ConfigPolicy::check("[Interface]\nPrivateKey = " + kKey + "\nAddress = " + addresses
                                                + "\n[Peer]\nPublicKey = " + kKey
                                                + "\nEndpoint = 192.0.2.1:51820\nAllowedIPs = " + allowedIps + "\n");
}

routes::Route viaGateway(const QString &prefix)
{
    return {prefix, RTN_UNICAST, true, u"eth0"_qs, 1024};
}

routes::Route onLink(const QString &prefix)
{
    return {prefix, RTN_UNICAST, false, u"eth0"_qs, 256};
}

// A name no link of this machine has.
const QString kLink = u"tirvo-rec0"_qs;

} // namespace

class TestTunnelRecords : public QObject
{
    Q_OBJECT

    // A record of `kLink` in `dir`, and a setup whose resolvconf stand-in writes each call to
    // "calls" and exits with what the file "status" holds.
    std::unique_ptr<TunnelSetup> setupIn(const QTemporaryDir &dir)
    {
        const QString tool = dir.filePath(u"resolvconf"_qs);
        QFile script(tool);
        if (!script.open(QIODevice::WriteOnly))
            return nullptr;
        script.write("#!/bin/sh\necho \"$*\" >> '" + dir.filePath(u"calls"_qs).toUtf8() + "'\nexit $(cat '"
                     + dir.filePath(u"status"_qs).toUtf8() + "')\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        TunnelSetup::Tools tools;
        tools.dns.resolvconf = tool;
        tools.ip = dir.filePath(u"no-ip"_qs); // no route is recorded in these cases
        return std::make_unique<TunnelSetup>(kLink, dir.filePath(kLink + u".json"_qs), dir.path(), tools, true);
    }

    static void setStatus(const QTemporaryDir &dir, int status)
    {
        QFile file(dir.filePath(u"status"_qs));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::number(status));
    }

    static QString read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private slots:
    void ipv6LeakRoutes_data()
    {
        QTest::addColumn<QString>("addresses");
        QTest::addColumn<QString>("allowedIps");
        QTest::addColumn<QList<routes::Route>>("machine");
        QTest::addColumn<QStringList>("expected");
        const QStringList halves{u"unreachable ::/1 metric 1"_qs, u"unreachable 8000::/1 metric 1"_qs};
        const QList<routes::Route> plain{viaGateway(u"::/0"_qs), onLink(u"2001:db8::/64"_qs), onLink(u"fe80::/64"_qs)};
        QList<routes::Route> withGlobal = plain;
        withGlobal << viaGateway(u"2000::/3"_qs) << viaGateway(u"2001:db8:5::/48"_qs)
                   << routes::Route{u"2001:db8:6::/48"_qs, RTN_UNREACHABLE, false, u"lo"_qs, 1024};

        QTest::newRow("IPv4 only") << u"10.9.0.2/32"_qs << u"0.0.0.0/0"_qs << plain << halves;
        // The client's own route split: the Address line keeps its IPv6 address.
        QTest::newRow("dual-stack address, IPv4 routes") << u"10.9.0.2/32, fd00:9::2/128"_qs << u"0.0.0.0/0"_qs << plain
                                                         << halves;
        QTest::newRow("IPv6 routes of the tunnel's own network only")
                << u"10.9.0.2/32, fd00:9::2/128"_qs << u"0.0.0.0/0, fd00:9::/64"_qs << plain << halves;
        QTest::newRow("all of IPv6 through the tunnel") << u"10.9.0.2/32, fd00:9::2/128"_qs << u"0.0.0.0/0, ::/0"_qs
                                                        << plain << QStringList();
        QTest::newRow("both halves named") << u"10.9.0.2/32"_qs << u"::/1, 8000::/1"_qs << plain << QStringList();
        QTest::newRow("one half only") << u"10.9.0.2/32"_qs << u"::/1"_qs << plain << halves;
        QTest::newRow("machine's global routes refused")
                << u"10.9.0.2/32, fd00:9::2/128"_qs << u"0.0.0.0/0"_qs << withGlobal
                << halves + QStringList{u"unreachable 2000::/3 metric 1"_qs, u"unreachable 2001:db8:5::/48 metric 1"_qs};
        QTest::newRow("machine's global routes into a full tunnel")
                << u"10.9.0.2/32"_qs << u"0.0.0.0/0, ::/0"_qs << withGlobal
                << QStringList{u"2000::/3 dev wg0 metric 1"_qs, u"2001:db8:5::/48 dev wg0 metric 1"_qs};
        QTest::newRow("tunnel covers one of them")
                << u"10.9.0.2/32"_qs << u"2001:db8:5::/48"_qs << withGlobal
                << halves + QStringList{u"unreachable 2000::/3 metric 1"_qs, u"2001:db8:5::/48 dev wg0 metric 1"_qs};
    }

    // Global IPv6 never leaves outside the tunnel: refused unless the tunnel's routes cover
    // all of it, and a machine's more specific routes through a gateway are outweighed too.
    void ipv6LeakRoutes()
    {
        QFETCH(QString, addresses);
        QFETCH(QString, allowedIps);
        QFETCH(QList<routes::Route>, machine);
        QFETCH(QStringList, expected);
        QCOMPARE(routes::ipv6LeakRoutes(planFor(addresses, allowedIps), u"wg0"_qs, machine), expected);
    }

    void batchesMergeDuplicatesAndUndoOlderRecords()
    {
        const TunnelPlan plan = planFor(u"10.9.0.2/24"_qs, u"10.9.0.0/24, 0.0.0.0/0, 0.0.0.0/1, 10.9.0.0/24"_qs);
        QCOMPARE(routes::tunnelRoutes(plan), (QStringList{u"10.9.0.0/24"_qs, u"0.0.0.0/1"_qs, u"128.0.0.0/1"_qs}));
        const QStringList up = routes::upBatch(plan, u"wg0"_qs, {}, {u"unreachable ::/1 metric 1"_qs});
        // The address's own prefix route is there before ours: replaced, not a failed batch.
        QVERIFY(up.contains(u"route replace 10.9.0.0/24 dev wg0"_qs));
        QCOMPARE(up.filter(u"10.9.0.0/24 dev"_qs).size(), 1);
        QCOMPARE(up.last(), u"route add unreachable ::/1 metric 1"_qs);
        // Older helpers recorded the bare prefixes of their unreachable halves.
        QCOMPARE(routes::downBatch({u"192.0.2.1/32 via 10.0.0.1 dev eth0"_qs}, {u"::/1"_qs, u"2000::/3 dev wg0 metric 1"_qs}),
                 (QStringList{u"route del unreachable ::/1"_qs, u"route del 2000::/3 dev wg0 metric 1"_qs,
                              u"route del 192.0.2.1/32 via 10.0.0.1 dev eth0"_qs}));
    }

    void stillPresent()
    {
        const QList<routes::Route> machine{
                {u"::/1"_qs, RTN_UNREACHABLE, false, u"lo"_qs, 1},
                {u"2000::/3"_qs, RTN_UNICAST, true, u"eth0"_qs, 1024}, // the machine's own, not ours
                {u"192.0.2.1/32"_qs, RTN_UNICAST, true, u"eth0"_qs, 0}};
        QCOMPARE(routes::stillPresent({u"unreachable ::/1 metric 1"_qs, u"unreachable 8000::/1 metric 1"_qs,
                                       u"2000::/3 dev wg0 metric 1"_qs, u"unreachable 2000::/3 metric 1"_qs, u"::/1"_qs,
                                       u"192.0.2.1/32 via 10.0.0.1 dev eth0"_qs, u"192.0.2.9/32 via 10.0.0.1 dev eth0"_qs},
                                      machine),
                 (QStringList{u"unreachable ::/1 metric 1"_qs, u"::/1"_qs, u"192.0.2.1/32 via 10.0.0.1 dev eth0"_qs}));
    }

    void recordKnowsItsBootAndLink()
    {
        TunnelRecord record;
        record.interfaceName = u"wg0"_qs;
        record.bootId = u"b0a7"_qs;
        record.ifindex = 17;
        record.userspace = true;
        record.makingLink = true;
        const auto back = TunnelRecord::fromJson(record.toJson());
        QVERIFY(back);
        QCOMPARE(back->bootId, u"b0a7"_qs);
        QCOMPARE(back->ifindex, 17);
        QCOMPARE(back->linkKind(), u"tun"_qs);
        QVERIFY(back->makingLink);
        QVERIFY(back->holdsChanges());
        // A record of an older helper never says a link is being made.
        QVERIFY(!TunnelRecord::fromJson(R"({"interface":"wg0","bootId":"b0a7","ifindex":0})")->makingLink);
        QVERIFY(!TunnelRecord::currentBootId().isEmpty());
        for (const QByteArray &badIndex : {QByteArray("-3"), QByteArray("\"7\""), QByteArray("99999999999")}) {
            const auto odd = TunnelRecord::fromJson(R"({"interface":"wg0","ifindex":)" + badIndex + "}");
            QVERIFY(odd);
            QCOMPARE(odd->ifindex, 0);
        }
    }

    void recordsThatAreNotProvablyOurs_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("keptAs"); // the file left, empty for none
        const QByteArray dns = R"("dns":"resolvconf","leakRoutes":["::/1"],"endpointRoutes":["192.0.2.1/32 via 10.0.0.1 dev eth0"])";
        QTest::newRow("an earlier boot's") << R"({"interface":"tirvo-rec0","bootId":"00000000-0000-0000-0000-000000000000","ifindex":3,)" + dns + "}"
                                           << QString();
        QTest::newRow("an older helper's, kernel engine") << R"({"interface":"tirvo-rec0",)" + dns + "}" << QString();
        QTest::newRow("an older helper's, engine gone")
                << R"({"interface":"tirvo-rec0","userspace":true,"enginePid":1,)" + dns + "}" << QString();
        QTest::newRow("another interface's") << R"({"interface":"wg9","bootId":"x",)" + dns + "}" << QString();
        QTest::newRow("unreadable") << QByteArray(R"({"interface":"tirvo-rec0","dns":)") << u".bad"_qs;
    }

    // A record that cannot be this boot's, or cannot be read, undoes nothing: no tool runs, and
    // an unreadable one is kept aside rather than deleted.
    void recordsThatAreNotProvablyOurs()
    {
        QFETCH(QByteArray, record);
        QFETCH(QString, keptAs);
        QTemporaryDir dir;
        setStatus(dir, 0);
        auto setup = setupIn(dir);
        QVERIFY(setup);
        const QString path = dir.filePath(kLink + u".json"_qs);
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(record);
        }
        QVERIFY(!tirvo::test::await(setup->recover()));
        QVERIFY(!setup->isUp());
        QCOMPARE(read(dir.filePath(u"calls"_qs)), QString()); // nothing undone
        QVERIFY(!QFile::exists(path));
        if (!keptAs.isEmpty())
            QCOMPARE(read(path + keptAs).toUtf8(), record);
    }

    // A name-server tool that fails at stop: the record keeps that part, and the next try (a
    // later request, the next start of the helper) takes it back and only then lets go.
    void failedUndoIsKeptAndRetried()
    {
        QTemporaryDir dir;
        setStatus(dir, 1);
        TunnelRecord record;
        record.interfaceName = kLink;
        record.bootId = TunnelRecord::currentBootId();
        record.dns = TunnelRecord::Dns::Resolvconf;
        const QString path = dir.filePath(kLink + u".json"_qs);
        QVERIFY(record.save(path));

        auto setup = setupIn(dir);
        QVERIFY(setup);
        QVERIFY(!tirvo::test::await(setup->recover()));
        QVERIFY(setup->hasLeftovers());
        QCOMPARE(TunnelRecord::load(path)->dns, TunnelRecord::Dns::Resolvconf);

        tirvo::test::await(setup->tearDown()); // still failing: still kept
        QVERIFY(setup->hasLeftovers());
        QVERIFY(QFile::exists(path));

        setStatus(dir, 0);
        tirvo::test::await(setup->tearDown());
        QVERIFY(!setup->hasLeftovers());
        QVERIFY(!QFile::exists(path));
        QCOMPARE(read(dir.filePath(u"calls"_qs)).split(u'\n', Qt::SkipEmptyParts),
                 QStringList(3, u"-d tirvo-rec0 -f"_qs));
    }
};

QTEST_GUILESS_MAIN(TestTunnelRecords)
#include "tst_tunnel_records.moc"
