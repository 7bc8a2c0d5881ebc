#include "fixtures/test_printers.h"
#include "tunneld/windows/filter_plan.h"
#include "tunneld/windows/ip_helper.h"
#include "tunneld/windows/network_changes_win.h"
#include "tunneld/windows/wfp_filters.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

using namespace tirvo::tunneld::win;

namespace {

// No interface has this LUID: its type (the top 16 bits) is none Windows gives out, so the
// calls below change nothing on any machine they run on.
constexpr quint64 kNoInterface = 0xfff0'0000'dead'0001ULL;

constexpr unsigned long kAccessDenied = 5; // ERROR_ACCESS_DENIED

} // namespace

class TestWindowsNetwork : public QObject
{
    Q_OBJECT

private slots:
    void loopbackRoute()
    {
        quint64 luid = 0;
        const auto path = bestRoute(QHostAddress::LocalHost, &luid);
        if (!path)
            QSKIP("GetBestRoute2 gives no route to 127.0.0.1 here");
        QVERIFY2(path->via.isEmpty(), qPrintable(path->via)); // loopback is on its own link
        QVERIFY(luid != 0);
        QVERIFY(interfaceExists(luid));
        QCOMPARE(interfaceAlias(luid), path->dev);
        QVERIFY(!path->dev.isEmpty());
        QCOMPARE(interfaceLuid(path->dev), std::optional<quint64>(luid));
    }

    // Every change asked of an interface that is not there fails with a reason and claims
    // nothing made; every undoing of one is no failure.
    void noSuchInterface()
    {
        QVERIFY(!interfaceExists(kNoInterface));
        QVERIFY(interfaceAlias(kNoInterface).isEmpty());
        QCOMPARE(interfaceLuid(u"TIRVO no such adapter"_qs), std::optional<quint64>());

        QString whyNot;
        bool existed = true;
        QVERIFY(!addAddress(kNoInterface, u"10.77.0.2/32"_qs, &whyNot, &existed));
        QVERIFY(!existed);
        QVERIFY(whyNot.startsWith(u"the tunnel's address"_qs));
        QVERIFY2(!whyNot.contains(u"10.77"_qs), qPrintable(whyNot)); // no value of the configuration
        qInfo("addAddress: %s", qPrintable(whyNot));

        whyNot.clear();
        existed = true;
        QVERIFY(!addRoute(kNoInterface, u"10.77.0.0/16"_qs, {}, 0, &whyNot, &existed));
        QVERIFY(!existed);
        QVERIFY(whyNot.startsWith(u"a route"_qs));
        qInfo("addRoute: %s", qPrintable(whyNot));

        whyNot.clear();
        QVERIFY(!setMtu(kNoInterface, 1420, &whyNot));
        QVERIFY(whyNot.startsWith(u"the tunnel's MTU"_qs));
        qInfo("setMtu: %s", qPrintable(whyNot));

        whyNot.clear();
        QVERIFY(!setDns(kNoInterface, {u"10.77.0.1"_qs}, {u"example.mn"_qs}, &whyNot));
        QVERIFY(whyNot.startsWith(u"the tunnel's name servers"_qs));
        qInfo("setDns: %s", qPrintable(whyNot));

        whyNot.clear();
        QVERIFY(!addAddress(kNoInterface, u"not an address"_qs, &whyNot) && !whyNot.isEmpty());
    }

    void filteringEngine()
    {
        WfpError error;
        const std::optional<int> before = filterCount(WfpSublayer::Guards, &error);
        if (!before && (error.notImplemented() || error.status == kAccessDenied))
            QSKIP(qPrintable(u"the filtering engine cannot be used here: "_qs + error.text()));
        QVERIFY2(before, qPrintable(error.text()));
        if (*before != 0)
            QSKIP("a tunnel's guards stand on this machine: left as they are");

        // One permit, which lets through only what would pass anyway: safe on any machine.
        FilterRule rule;
        rule.layer = FilterRule::Layer::ConnectV4;
        rule.action = FilterRule::Action::Permit;
        rule.weight = 1;
        rule.remotePrefix = u"192.0.2.0/24"_qs;
        rule.protocol = FilterRule::kUdp;
        rule.remotePort = 9;
        rule.name = u"TIRVO VPN: test"_qs;
        const bool applied = applyFilters(WfpSublayer::Guards, {rule, rule}, &error);
        if (!applied && error.notImplemented())
            QSKIP(qPrintable(u"the filtering engine cannot be changed here: "_qs + error.text()));
        QVERIFY2(applied, qPrintable(error.text()));
        QCOMPARE(filterCount(WfpSublayer::Guards, &error), std::optional<int>(2));
        // Applied again: replaced, not added to.
        QVERIFY2(applyFilters(WfpSublayer::Guards, {rule}, &error), qPrintable(error.text()));
        QCOMPARE(filterCount(WfpSublayer::Guards, &error), std::optional<int>(1));
        QVERIFY2(removeFilters(WfpSublayer::Guards, &error), qPrintable(error.text()));
        QCOMPARE(filterCount(WfpSublayer::Guards, &error), std::optional<int>(0));
        QVERIFY2(removeFilters(WfpSublayer::Guards, &error), qPrintable(error.text()));
    }

    void networkChanges()
    {
        WindowsNetworkChanges changes;
        QSignalSpy changed(&changes, &tirvo::tunneld::NetworkChanges::changed);
        const bool started = changes.start();
        QVERIFY(changes.start() == started); // a second start is no second subscription
        QCOMPARE(changes.watching(), started);

        // A burst is told once, when it has settled.
        QElapsedTimer burst;
        burst.start();
        for (int i = 0; i < 5; ++i)
            changes.announced();
        QTRY_COMPARE(changed.count(), 1);
        QVERIFY(burst.elapsed() >= WindowsNetworkChanges::kSettleMs - 20);
        QTest::qWait(WindowsNetworkChanges::kSettleMs * 2);
        QCOMPARE(changed.count(), 1);

        changes.stop();
        QVERIFY(!changes.watching());
        if (!started)
            QSKIP("NotifyRouteChange2 or NotifyIpInterfaceChange is refused here");
    }
};

QTEST_GUILESS_MAIN(TestWindowsNetwork)
#include "tst_windows_network.moc"
