// How the helper keeps a tunnel's endpoints reachable as the machine's routes change, and the
// kill switch's rules. As root, the rules also go into a network namespace of the test's own,
// where nftables itself judges them.
#include "fixtures/time_limits.h"
#include "tunneld/linux/kill_switch.h"
#include "tunneld/linux/name_guard.h"
#include "tunneld/linux/network_watch.h"
#include "tunneld/linux/tunnel_record.h"
#include "tunneld/linux/tunnel_routes.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <linux/rtnetlink.h>
#include <sched.h>
#include <unistd.h>

using namespace tirvo::tunneld;

namespace {

// Builds a route as the kernel would report it. A route counts as going through a gateway exactly
// when via is given, so the two fields cannot disagree.
routes::Route route(const QString &prefix, const QString &dev, const QString &via = {}, int type = RTN_UNICAST,
                    quint32 metric = 0)
{
    routes::Route r;
    r.prefix = prefix;
    r.dev = dev;
    r.via = via;
    r.viaGateway = !via.isEmpty();
    r.type = type;
    r.metric = metric;
    return r;
}

QList<QHostAddress> addresses(const QStringList &texts)
{
    QList<QHostAddress> out;
    for (const QString &text : texts)
        out.append(QHostAddress(text));
    return out;
}

} // namespace

// Lets a list of routes serve as a test data column. The macro has to stand outside any namespace
// and before the type's first use in addColumn().
Q_DECLARE_METATYPE(QList<routes::Route>)

class TestNetworkFollow : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives the peers' addresses, the prefixes sent into the tunnel, the machine's
    // routing table and the host routes the helper has already set. The expected column lists the
    // host routes that should exist afterwards, written as text in the style of the ip tool; an
    // empty list means that nothing needs pinning.
    void endpointRoutes_data()
    {
        QTest::addColumn<QStringList>("endpoints");
        QTest::addColumn<QStringList>("tunnel");
        QTest::addColumn<QList<routes::Route>>("machine");
        QTest::addColumn<QStringList>("own");
        QTest::addColumn<QStringList>("expected");

        const QList<routes::Route> wifi{route(u"0.0.0.0/0"_qs, u"wlan0"_qs, u"192.168.1.1"_qs),
                                        route(u"192.168.1.0/24"_qs, u"wlan0"_qs)};
        // Two halves cover all of IPv4 and, being longer than the default route's /0, win over it
        // without replacing it.
        const QStringList everything{u"0.0.0.0/1"_qs, u"128.0.0.0/1"_qs};
        // The client keeps the endpoint out of AllowedIPs: nothing to pin, the default route
        // carries it wherever it leads next.
        QTest::newRow("left out of the tunnel")
                << QStringList{u"198.51.100.7"_qs}
                << QStringList{u"0.0.0.0/2"_qs, u"64.0.0.0/3"_qs, u"96.0.0.0/4"_qs, u"112.0.0.0/5"_qs} << wifi
                << QStringList() << QStringList();
        QTest::newRow("captured: through the machine's gateway")
                << QStringList{u"198.51.100.7"_qs} << everything << wifi << QStringList()
                << QStringList{u"198.51.100.7/32 via 192.168.1.1 dev wlan0"_qs};
        // A point-to-point link has no next hop, so the route names the device alone, without
        // "via".
        QTest::newRow("captured, on a link without a gateway")
                << QStringList{u"198.51.100.7"_qs} << everything
                << QList<routes::Route>{route(u"0.0.0.0/0"_qs, u"ppp0"_qs)} << QStringList()
                << QStringList{u"198.51.100.7/32 dev ppp0"_qs};
        QTest::newRow("on the LAN: its own prefix wins over the halves")
                << QStringList{u"192.168.1.20"_qs} << everything << wifi << QStringList() << QStringList();
        // The network changed under a pinned route: the new uplink, not the old one, and the
        // helper's own route is no route of the machine's.
        QTest::newRow("re-pointed to the new uplink")
                << QStringList{u"198.51.100.7"_qs} << everything
                << QList<routes::Route>{route(u"198.51.100.7/32"_qs, u"wlan0"_qs, u"192.168.1.1"_qs),
                                        route(u"0.0.0.0/0"_qs, u"eth0"_qs, u"10.1.0.1"_qs, RTN_UNICAST, 100)}
                << QStringList{u"198.51.100.7/32 via 192.168.1.1 dev wlan0"_qs}
                << QStringList{u"198.51.100.7/32 via 10.1.0.1 dev eth0"_qs};
        // Both default routes match with the same length, so the metric decides: 100 beats 600,
        // although the route with 600 is listed first.
        QTest::newRow("the lower metric of two uplinks")
                << QStringList{u"198.51.100.7"_qs} << everything
                << QList<routes::Route>{route(u"0.0.0.0/0"_qs, u"wlan0"_qs, u"192.168.1.1"_qs, RTN_UNICAST, 600),
                                        route(u"0.0.0.0/0"_qs, u"eth0"_qs, u"10.1.0.1"_qs, RTN_UNICAST, 100)}
                << QStringList() << QStringList{u"198.51.100.7/32 via 10.1.0.1 dev eth0"_qs};
        QTest::newRow("no way out now") << QStringList{u"198.51.100.7"_qs} << everything
                                        << QList<routes::Route>{route(u"10.1.0.0/24"_qs, u"eth0"_qs)} << QStringList()
                                        << QStringList();
        // The same host route as in the "re-pointed" row, but not listed among the helper's own.
        // It therefore belongs to the machine and already carries the endpoint, so the helper adds
        // nothing.
        QTest::newRow("the machine's own host route is left alone")
                << QStringList{u"198.51.100.7"_qs} << everything
                << (wifi + QList<routes::Route>{route(u"198.51.100.7/32"_qs, u"wlan0"_qs, u"192.168.1.1"_qs)})
                << QStringList() << QStringList();
        // IPv6: the leak routes' unreachable halves capture an endpoint as the tunnel's own
        // routes do, and are no way out themselves.
        QTest::newRow("IPv6 endpoint under the leak routes")
                << QStringList{u"2001:db8::1"_qs} << QStringList{u"::/1"_qs, u"8000::/1"_qs}
                << QList<routes::Route>{route(u"::/0"_qs, u"eth0"_qs, u"fe80::1"_qs),
                                        route(u"::/1"_qs, u"lo"_qs, {}, RTN_UNREACHABLE, 1)}
                << QStringList{u"unreachable ::/1 metric 1"_qs} << QStringList{u"2001:db8::1/128 via fe80::1 dev eth0"_qs};
        QTest::newRow("the tunnel's own link is no way out")
                << QStringList{u"198.51.100.7"_qs} << everything
                << QList<routes::Route>{route(u"0.0.0.0/1"_qs, u"wg0"_qs), route(u"0.0.0.0/0"_qs, u"eth0"_qs, u"10.1.0.1"_qs)}
                << QStringList() << QStringList{u"198.51.100.7/32 via 10.1.0.1 dev eth0"_qs};
    }

    void endpointRoutes()
    {
        QFETCH(QStringList, endpoints);
        QFETCH(QStringList, tunnel);
        QFETCH(QList<routes::Route>, machine);
        QFETCH(QStringList, own);
        QFETCH(QStringList, expected);
        // The lists are compared in order, as text. wg0 is passed so that routes over the tunnel
        // itself can be told from the machine's uplinks.
        QCOMPARE(routes::endpointHostRoutes(addresses(endpoints), tunnel, machine, u"wg0"_qs, own), expected);
    }

    void burstsAreToldInTime_data()
    {
        QTest::addColumn<int>("everyMs");  // between two announcements
        QTest::addColumn<int>("forMs");    // how long they keep coming
        QTest::newRow("a lone announcement") << 0 << 0;
        QTest::newRow("a short burst") << 20 << 100;
        QTest::newRow("router advertisements every 50 ms") << 50 << 3000;
        QTest::newRow("another program's addresses every 5 ms") << 5 << 3000;
    }

    // A burst is told once it has been quiet for a moment; one that goes on is told a second
    // after it began, and again a second later, never postponed to its end. The announcements
    // are the test's own, fed where the kernel's batches go.
    void burstsAreToldInTime()
    {
        QFETCH(int, everyMs);
        QFETCH(int, forMs);
        NetworkWatch watch; // not started: no announcement but the test's
        QElapsedTimer clock;
        QList<qint64> fed;
        QList<qint64> told;
        connect(&watch, &NetworkWatch::changed, this, [&] { told.append(clock.elapsed()); });
        QTimer feeder;
        feeder.setTimerType(Qt::PreciseTimer);
        connect(&feeder, &QTimer::timeout, this, [&] {
            if (clock.elapsed() > forMs)
                return feeder.stop();
            watch.announced();
            fed.append(clock.elapsed());
        });
        clock.start();
        watch.announced();
        fed.append(0);
        if (forMs > 0)
            feeder.start(everyMs);
        QTest::qWait(forMs + NetworkWatch::kSettleMs + tirvo::test::scaled(800));
        QVERIFY(!feeder.isActive());
        QVERIFY(!told.isEmpty());
        QStringList times;
        for (const qint64 at : std::as_const(told))
            times.append(QString::number(at));
        qInfo("%lld announcements, told at %s ms", qlonglong(fed.size()), qPrintable(times.join(u", "_qs)));

        // Every announcement is told, and within the longest wait (with room for a busy
        // machine) of the first one not told yet.
        const qint64 room = tirvo::test::scaled(500);
        qint64 burstBegan = -1;
        qsizetype next = 0;
        for (const qint64 at : std::as_const(fed)) {
            while (next < told.size() && told[next] < at)
                ++next;
            if (burstBegan < 0 || (next > 0 && told[next - 1] >= burstBegan))
                burstBegan = at;
            QVERIFY2(next < told.size(), qPrintable(u"the announcement at %1 ms is never told"_qs.arg(at)));
            QVERIFY2(told[next] - burstBegan <= NetworkWatch::kLongestWaitMs + room,
                     qPrintable(u"a burst that began at %1 ms is told at %2 ms"_qs.arg(burstBegan).arg(told[next])));
        }
        if (forMs < NetworkWatch::kLongestWaitMs) {
            // Short of the longest wait, a burst is told once, after it has fallen quiet.
            QCOMPARE(told.size(), 1);
            QVERIFY2(told.first() - fed.last() >= NetworkWatch::kSettleMs * 9 / 10, qPrintable(QString::number(told.first())));
        } else {
            // A stream is told while it goes on, and not at every announcement.
            QVERIFY2(told.size() >= 2 && told[1] < forMs, qPrintable(QString::number(told.size())));
            QVERIFY(told.size() < fed.size() / 4);
        }
    }

    // The sets in the rules hold address ranges, and nftables refuses a set whose ranges overlap
    // unless told to merge them. Prefixes are therefore reduced before they are written.
    void overlapsMerged_data()
    {
        QTest::addColumn<QStringList>("prefixes");
        QTest::addColumn<QStringList>("merged");
        QTest::newRow("halves stay") << QStringList{u"0.0.0.0/1"_qs, u"128.0.0.0/1"_qs}
                                     << QStringList{u"0.0.0.0/1"_qs, u"128.0.0.0/1"_qs};
        QTest::newRow("held by a wider one") << QStringList{u"10.1.0.0/16"_qs, u"0.0.0.0/1"_qs, u"10.0.0.0/8"_qs}
                                             << QStringList{u"0.0.0.0/1"_qs};
        QTest::newRow("twice") << QStringList{u"10.0.0.0/8"_qs, u"10.0.0.0/8"_qs} << QStringList{u"10.0.0.0/8"_qs};
        QTest::newRow("host bits cleared") << QStringList{u"10.1.2.3/8"_qs, u"2001:db8::5/32"_qs}
                                           << QStringList{u"10.0.0.0/8"_qs, u"2001:db8::/32"_qs};
        QTest::newRow("families apart") << QStringList{u"::/0"_qs, u"10.0.0.0/8"_qs}
                                        << QStringList{u"::/0"_qs, u"10.0.0.0/8"_qs};
        // A text that is no prefix, or a length beyond the 32 bits of IPv4, is left out without an
        // error.
        QTest::newRow("not prefixes") << QStringList{u"wg0"_qs, u"10.0.0.0/33"_qs} << QStringList();
    }

    void overlapsMerged()
    {
        QFETCH(QStringList, prefixes);
        QFETCH(QStringList, merged);
        QCOMPARE(TunnelPlan::withoutOverlaps(prefixes), merged);
    }

    // What the rules let through and what they drop, in the order that decides.
    void rulesInOrder()
    {
        KillSwitch::Spec spec;
        spec.interfaceName = u"wg0"_qs;
        spec.endpoints = addresses({u"198.51.100.7"_qs});
        spec.tunnelled = {u"0.0.0.0/1"_qs, u"128.0.0.0/1"_qs, u"10.0.0.0/8"_qs};
        spec.blockIpv6 = true;
        const QString rules = KillSwitch::ruleset(spec);
        // One transaction that replaces the table, whatever was there.
        QVERIFY(rules.startsWith(u"add table inet tirvo\ndelete table inet tirvo\ntable inet tirvo {"_qs));
        const auto at = [&rules](const char *text) {
            const qsizetype where = rules.indexOf(QString::fromLatin1(text));
            if (where < 0)
                qWarning("missing: %s", text);
            return where;
        };
        const qsizetype tunnel = at("oifname \"wg0\" accept");
        const qsizetype endpoint = at("ip daddr { 198.51.100.7/32 } accept");
        const qsizetype dhcp = at("udp sport 68 udp dport 67 accept");
        const qsizetype lan = at("ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16");
        const qsizetype drop4 = at("ip daddr { 0.0.0.0/1, 128.0.0.0/1 } drop");
        const qsizetype drop6 = at("meta nfproto ipv6 drop");
        QVERIFY(tunnel > 0 && endpoint > tunnel && dhcp > endpoint && lan > dhcp && drop4 > lan && drop6 > drop4);
        QVERIFY(rules.contains(u"hook forward"_qs));
        QVERIFY(!rules.contains(u"dport 53"_qs));

        // A tunnel with name servers of its own: no name query leaves but through it, also to
        // a resolver on the LAN, for as long as the block stands.
        spec.blockNames = true;
        const QString guarded = KillSwitch::ruleset(spec);
        for (const QString &drop : {u"udp dport 53 drop"_qs, u"tcp dport 53 drop"_qs}) {
            const qsizetype names = guarded.indexOf(drop);
            QVERIFY(names > guarded.indexOf(u"oifname \"wg0\" accept"_qs));
            QVERIFY(names < guarded.indexOf(u"ip daddr { 10.0.0.0/8"_qs));
            QCOMPARE(guarded.count(drop), 2); // output and forward
        }
        spec.blockNames = false;

        // Without IPv6 blocking, only the tunnel's own IPv6 prefixes are dropped.
        spec.blockIpv6 = false;
        spec.tunnelled = {u"0.0.0.0/1"_qs, u"2001:db8::/32"_qs};
        const QString narrower = KillSwitch::ruleset(spec);
        QVERIFY(narrower.contains(u"ip6 daddr { 2001:db8::/32 } drop"_qs));
        QVERIFY(!narrower.contains(u"meta nfproto ipv6 drop"_qs));
    }

    // While a tunnel with name servers is up, port 53 is left only through the tunnel and on
    // the machine itself.
    void nameGuardRules()
    {
        const QString rules = name_guard::ruleset(u"wg0"_qs);
        // Deleting a table that does not exist is an error and would undo the whole transaction,
        // so the table is first added, which does nothing if it is already there.
        QVERIFY(rules.startsWith(u"add table inet tirvo_dns\ndelete table inet tirvo_dns\ntable inet tirvo_dns {"_qs));
        const qsizetype allowed = rules.indexOf(u"oifname { \"lo\", \"wg0\" } accept"_qs);
        QVERIFY(allowed > 0);
        // Name lookups use both UDP and TCP, so both need a drop, and both have to follow the
        // accept for lo and the tunnel.
        QVERIFY(rules.indexOf(u"udp dport 53 drop"_qs) > allowed);
        QVERIFY(rules.indexOf(u"tcp dport 53 drop"_qs) > allowed);
    }

    // nftables takes the rules, replaces them in one step, and they go with lift(); nothing
    // but the helper's own table is touched. Root only, in a namespace of the test's own.
    void tableInTheKernel()
    {
        if (geteuid() != 0)
            QSKIP("needs root for a network namespace of its own (CI runs as root)");
        // Moves this thread into an empty network namespace, and the nft processes started from
        // here inherit it. Nothing moves it back, so this test should stay the last one in the
        // class.
        QVERIFY2(::unshare(CLONE_NEWNET) == 0, "unshare");
        QProcess nft;
        // A table of someone else's, set up first as a witness: the final listing has to show it
        // and nothing more.
        nft.start(u"nft"_qs, {u"add table inet somebody-else"_qs});
        QVERIFY(nft.waitForFinished() && nft.exitCode() == 0);

        QTemporaryDir dir;
        // The record of an applied kill switch goes into a temporary directory, so the machine's
        // own record is not touched.
        KillSwitch killSwitch(dir.filePath(u"kill-switch.boot"_qs));
        QVERIFY(!killSwitch.present());
        KillSwitch::Spec spec;
        spec.interfaceName = u"wg0"_qs;
        spec.endpoints = addresses({u"198.51.100.7"_qs, u"2001:db8::7"_qs});
        spec.tunnelled = {u"0.0.0.0/1"_qs, u"128.0.0.0/1"_qs, u"10.9.0.0/24"_qs, u"::/1"_qs, u"8000::/1"_qs};
        QString why;
        QVERIFY2(killSwitch.apply(spec, &why), qPrintable(why));
        QVERIFY(killSwitch.present());
        QVERIFY(killSwitch.recordedThisBoot());
        // A second apply() with another endpoint. The listing must then show the new address and
        // not the old one, which proves that the table was replaced.
        spec.endpoints = addresses({u"203.0.113.9"_qs});
        QVERIFY2(killSwitch.apply(spec, &why), qPrintable(why)); // replaced, not added to
        nft.start(u"nft"_qs, {u"list table inet tirvo"_qs});
        QVERIFY(nft.waitForFinished() && nft.exitCode() == 0);
        const QString listed = QString::fromUtf8(nft.readAllStandardOutput());
        QVERIFY2(listed.contains(u"203.0.113.9"_qs) && !listed.contains(u"198.51.100.7"_qs), qPrintable(listed));

        QString guardWhy;
        QVERIFY2(name_guard::apply(u"wg0"_qs, &guardWhy), qPrintable(guardWhy));
        QVERIFY(name_guard::apply(u"wg0"_qs, &guardWhy)); // again: replaced
        QVERIFY(name_guard::present());
        // The name guard has a table of its own and is lifted while the kill switch is still in
        // force.
        QVERIFY(name_guard::lift());
        QVERIFY(!name_guard::present());

        QVERIFY(killSwitch.lift());
        QVERIFY(!killSwitch.present());
        // lift() must clear the record along with the table; a record left behind would claim a
        // kill switch that is gone.
        QVERIFY(!killSwitch.recordedThisBoot());
        QVERIFY(killSwitch.lift()); // nothing there: still fine
        nft.start(u"nft"_qs, {u"list tables"_qs});
        QVERIFY(nft.waitForFinished());
        // The whole listing is compared, so a leftover table of the helper's fails the test just
        // as a lost foreign one does.
        QCOMPARE(QString::fromUtf8(nft.readAllStandardOutput()).trimmed(), u"table inet somebody-else"_qs);
    }

    void foreignTableIsLeftAlone_data()
    {
        QTest::addColumn<QString>("planted");  // nft's text
        QTest::addColumn<bool>("heldByItsMaker"); // a table only the process that made it may change
        QTest::addColumn<QByteArray>("record");   // what kill-switch.boot held before
        const QString chain = u"chain output {\ntype filter hook output priority 0; policy accept;\n"
                              "ip daddr 192.0.2.99 drop\n}\n"_qs;
        QTest::newRow("another program's") << u"table inet tirvo {\n"_qs + chain + u"}\n"_qs << false << QByteArray();
        // The machine's rules saved while the helper's table stood, restored at this boot.
        const QString earlierBoot = u"00000000-0000-4000-8000-000000000000"_qs;
        QTest::newRow("the helper's of an earlier boot")
                << u"table inet tirvo {\ncomment \"%1\"\n"_qs.arg(
                           KillSwitch::ownerComment().replace(TunnelRecord::currentBootId(), earlierBoot))
                        + chain + u"}\n"_qs
                << false << earlierBoot.toLatin1() + '\n';
        QTest::newRow("only its maker may change it") << u"add table inet tirvo { flags owner; }\n"_qs << true
                                                      << QByteArray();
    }

    // A table of the helper's name that it did not make: the kill switch is refused with a
    // clear reason, nothing records the table as the helper's, and it is neither replaced nor
    // deleted. Root only, in a network namespace of the test's own.
    void foreignTableIsLeftAlone()
    {
        QFETCH(QString, planted);
        QFETCH(bool, heldByItsMaker);
        QFETCH(QByteArray, record);
        if (geteuid() != 0)
            QSKIP("needs root for a network namespace of its own (CI runs as root)");
        QVERIFY2(::unshare(CLONE_NEWNET) == 0, "unshare");
        const auto nft = [](const QStringList &arguments, const QByteArray &input = {}) {
            QProcess process;
            process.start(u"nft"_qs, arguments);
            process.write(input);
            process.closeWriteChannel();
            process.waitForFinished();
            return process.exitCode() == 0 ? QString::fromUtf8(process.readAllStandardOutput()) : QString();
        };
        QProcess maker; // keeps a table with "flags owner" for as long as it runs
        const auto end = qScopeGuard([&] {
            maker.close();
            maker.waitForFinished();
        });
        if (heldByItsMaker) {
            maker.start(u"nft"_qs, {u"-i"_qs});
            QVERIFY(maker.waitForStarted());
            maker.write(planted.toUtf8());
            QTRY_VERIFY(!nft({u"list"_qs, u"table"_qs, u"inet"_qs, u"tirvo"_qs}).isEmpty());
        } else {
            nft({u"-f"_qs, u"-"_qs}, planted.toUtf8());
        }
        const QString before = nft({u"list"_qs, u"ruleset"_qs});
        QVERIFY2(before.contains(u"table inet tirvo"_qs), qPrintable(before));

        QTemporaryDir dir;
        const QString recordPath = dir.filePath(u"kill-switch.boot"_qs);
        if (!record.isEmpty()) {
            QFile file(recordPath);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(record) == record.size());
        }
        KillSwitch killSwitch(recordPath);
        QVERIFY(!killSwitch.present());
        KillSwitch::Spec spec;
        spec.interfaceName = u"wg0"_qs;
        spec.endpoints = addresses({u"198.51.100.7"_qs});
        spec.tunnelled = {u"0.0.0.0/1"_qs, u"128.0.0.0/1"_qs};
        QString why;
        QVERIFY(!killSwitch.apply(spec, &why));
        QVERIFY2(why.contains(u"\"inet tirvo\" that is not this helper's"_qs), qPrintable(why));
        QVERIFY(!killSwitch.recordedThisBoot());
        if (record.isEmpty())
            QVERIFY(!QFile::exists(recordPath));
        QVERIFY(!killSwitch.present());
        QVERIFY(killSwitch.lift()); // none of the helper's is there
        QCOMPARE(nft({u"list"_qs, u"ruleset"_qs}), before);
    }
};

// Runs on QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestNetworkFollow)
#include "tst_network_follow.moc"
