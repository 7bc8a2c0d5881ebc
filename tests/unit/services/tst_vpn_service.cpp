/*
 * Drives a VpnService through connects, saves, stage reports and shutdowns on top of an in-memory
 * store, a fake clock and a scripted tunnel controller. init builds these and a service before
 * each test; the test then scripts the controller or the store, awaits the service's tasks and
 * reads back what was recorded. The service gets plain pointers, so it can be replaced while the
 * store and controller stay, which plays a later run over the same stored values. Several tests
 * rest on one order: a connect saves the configuration before it starts the tunnel.
 */
#include "core/services/vpn_service.h"
#include "core/utils/route_split.h"
#include "fixtures/fake_clock.h"
#include "fixtures/in_memory_secure_store.h"
#include "fixtures/scripted_tunnel_controller.h"
#include "fixtures/task_helpers.h"

#include <QHostAddress>
#include <QSignalSpy>
#include <QtTest>

using namespace tirvo;
using namespace std::chrono_literals;
using test::errorOf;

namespace {
// The AllowedIPs line covers all IPv4 and IPv6 traffic, so keeping a host outside the tunnel has
// to change this line. A start whose config equals kConfig therefore means that nothing was
// excluded.
const QString kConfig = QStringLiteral("[Interface]\nPrivateKey = k=\nAddress = 10.9.0.2/32\n\n[Peer]\n"
                                       "PublicKey = p=\nEndpoint = 192.0.2.7:51820\nAllowedIPs = 0.0.0.0/0, ::/0");
// The server address repeats the Endpoint above, and its host is also the host of the backend URL
// that init uses.
const VpnConfig kVpnConfig{kConfig, QStringLiteral("192.0.2.7:51820"), QStringLiteral("VPN (bat@example.mn)")};

// A lookup's answer, as the resolver's task gives it.
QCoro::Task<QStringList> answered(QStringList addresses)
{
    // The list is a by-value parameter, so it lives in the coroutine's own frame and stays valid
    // however late the task is awaited.
    co_return addresses;
}
} // namespace

// QtTest calls init and cleanup around every test function, and around every row of the
// data-driven ones, so no stored value, clock time or recorded call leaks from one case into the
// next.
class TestVpnService : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::InMemorySecureStore> m_store;
    std::unique_ptr<test::FakeClock> m_clock;
    std::unique_ptr<test::ScriptedTunnelController> m_controller;
    // Declared last so that it is destroyed first: the service works through raw pointers to the
    // members above.
    std::unique_ptr<VpnService> m_vpn;
    // Counts how often the service asked for its controller, which shows whether a call reached
    // for the tunnel at all.
    int m_obtained = 0;

    // Replaces the service but keeps the store, clock and controller. The new service is
    // constructed before the assignment destroys the old one, so both exist for a moment.
    void makeService(const QString &backendUrl)
    {
        m_vpn = std::make_unique<VpnService>(
                m_store.get(), m_clock.get(),
                [this] {
                    // The callback lends the controller out; ownership stays with m_controller.
                    ++m_obtained;
                    return m_controller.get();
                },
                backendUrl, QStringLiteral("mn.tirvo.vpn.tunnel"));
    }

private slots:
    void init()
    {
        m_store = std::make_unique<test::InMemorySecureStore>();
        m_clock = std::make_unique<test::FakeClock>();
        m_controller = std::make_unique<test::ScriptedTunnelController>();
        m_obtained = 0;
        // The backend host equals the endpoint host of kVpnConfig, so by default one address
        // stands for both.
        makeService(QStringLiteral("https://192.0.2.7:8443"));
    }

    void cleanup()
    {
        // The service goes before the controller it points to. Store and clock may stay until the
        // next init replaces them, since no service uses them by then.
        m_vpn.reset();
        m_controller.reset();
    }

    // The backend's addresses as a connect looked them up are kept (for later runs too, in the
    // secure store); where its name cannot be looked up (the kill switch drops name queries
    // while it blocks), a connect keeps those addresses outside the tunnel all the same.
    void backendAddressesOutliveALookupThatFails()
    {
        QHash<QString, QStringList> names{{u"api.tirvo.test"_qs, {u"203.0.113.10"_qs, u"203.0.113.11"_qs}}};
        // An IP literal answers with itself, a known name with its list, and an unknown name with
        // an empty list. The table is captured by reference, so changing it later changes what
        // this same resolver answers.
        const auto resolver = [&names](QString host) {
            return answered(QHostAddress(host).isNull() ? names.value(host) : QStringList{host});
        };
        makeService(u"https://api.tirvo.test:8443"_qs);
        m_vpn->setResolver(resolver);
        // Three addresses are expected outside: the two of the backend name and the literal one of
        // the endpoint.
        const QString split = RouteSplit::patchConfigExcludingIPs(kConfig, {u"203.0.113.10"_qs, u"203.0.113.11"_qs, u"192.0.2.7"_qs});
        test::await(m_vpn->connect(kVpnConfig));
        QCOMPARE(m_controller->starts.last().config, split);
        QCOMPARE(m_store->values.value(u"backend_addresses"_qs), u"203.0.113.10,203.0.113.11"_qs);

        names.clear(); // blocked: nothing resolves
        test::await(m_vpn->connect(kVpnConfig));
        QCOMPARE(m_controller->starts.last().config, split);
        // The new service has done no lookup of its own and the table is still empty, so the
        // backend's addresses can come only from the store.
        makeService(u"https://api.tirvo.test:8443"_qs); // a later run
        m_vpn->setResolver(resolver);
        test::await(m_vpn->connect(kVpnConfig));
        QCOMPARE(m_controller->starts.last().config, split);
        QCOMPARE(test::await(m_vpn->backendAddresses()), (QStringList{u"203.0.113.10"_qs, u"203.0.113.11"_qs}));

        // What the store holds is read as outside input: only IPv4 addresses count.
        m_store->values.insert(u"backend_addresses"_qs, u"x;rm -rf,203.0.113.9,::1,"_qs);
        makeService(u"https://api.tirvo.test:8443"_qs);
        QCOMPARE(test::await(m_vpn->backendAddresses()), QStringList{u"203.0.113.9"_qs});
        // Clearing must drop the addresses the service holds in memory as well as the stored
        // entry, or the last check would still see 203.0.113.9.
        test::await(m_vpn->clearConfig());
        QVERIFY(!m_store->values.contains(u"backend_addresses"_qs));
        QVERIFY(test::await(m_vpn->backendAddresses()).isEmpty());
    }

    // Both ways of disconnecting return quietly on a service that was never initialised: they do
    // not fetch the controller, stop anything or wait on the clock.
    void nothingBeforeInitialize()
    {
        QVERIFY(!m_vpn->hasTrafficStream());
        QCOMPARE(m_vpn->currentStage(), TunnelStage::Disconnected);
        test::await(m_vpn->disconnect());
        test::await(m_vpn->disconnectAndWait());
        QCOMPARE(m_obtained, 0);
        QCOMPARE(m_controller->stops, 0);
        QVERIFY(m_clock->waits().isEmpty());
    }

    void overlappingInitializeSubscribesOnce()
    {
        m_controller->initializeTurns = 3;
        // Both calls are made before either is awaited, and the second is awaited first, so it has
        // to complete by sharing the work the first began.
        auto first = m_vpn->initialize();
        auto second = m_vpn->initialize(QStringLiteral("other"));
        test::await(std::move(second));
        test::await(std::move(first));
        test::await(m_vpn->connect(kVpnConfig)); // already initialised: the name has no effect
        // One entry proves one initialise, and its name is the default of the first call: neither
        // "other" nor the name in kVpnConfig reached the controller.
        QCOMPARE(m_controller->initializeCalls,
                 (QList<std::pair<QString, QString>>{{u"wg0"_qs, u"TIRVO VPN"_qs}}));
        QCOMPARE(m_obtained, 1);
        QVERIFY(m_vpn->hasTrafficStream());

        // A second subscription would turn the single report below into two signals.
        QSignalSpy stages(m_vpn.get(), &VpnService::stageChanged);
        m_controller->report(TunnelStage::Connected);
        QCOMPARE(stages.size(), 1);
    }

    // A tunnel that outlived the last run is reported while initialise is still waiting.
    void stageReportedDuringInitializeIsKept()
    {
        m_controller->greeting = TunnelStage::Connected;
        test::await(m_vpn->initialize());
        QCOMPARE(m_vpn->currentStage(), TunnelStage::Connected);

        // A retried initialise after a failure does not subscribe twice.
        auto other = std::make_unique<VpnService>(m_store.get(), m_clock.get(), [this] { return m_controller.get(); },
                                                  QString(), u"p"_qs);
        // The same service fails once and is then initialised again, so anything the failed
        // attempt left connected would still be there on the retry.
        m_controller->initializeError = u"x"_qs;
        QVERIFY(errorOf<TunnelError>(other->initialize()));
        m_controller->initializeError.reset();
        m_controller->greeting.reset();
        test::await(other->initialize());
        // The spy starts after the retry and watches this service alone. A subscription left over
        // from the failed attempt would make the count 2.
        QSignalSpy stages(other.get(), &VpnService::stageChanged);
        m_controller->report(TunnelStage::Disconnecting);
        QCOMPARE(stages.size(), 1);
        QCOMPARE(other->currentStage(), TunnelStage::Disconnecting);
    }

    void failedInitializeCanBeRetried()
    {
        // The text is not ASCII, so the comparison below also shows that the controller's message
        // arrives unaltered.
        m_controller->initializeError = u"VPN үйлчилгээ ажиллахгүй байна"_qs;
        const auto e = errorOf<TunnelError>(m_vpn->initialize());
        QVERIFY(e);
        QCOMPARE(e->text(), u"VPN үйлчилгээ ажиллахгүй байна"_qs);
        // A failed initialise leaves the service as if it had not been tried, so this disconnect
        // does not reach the controller's stop.
        test::await(m_vpn->disconnect()); // still not initialised
        QCOMPARE(m_controller->stops, 0);

        m_controller->initializeError.reset();
        test::await(m_vpn->initialize());
        QCOMPARE(m_controller->initializeCalls.size(), 2);
    }

    void republishesStagesAndTraffic()
    {
        test::await(m_vpn->initialize());
        QList<std::pair<TunnelStage, TunnelStage>> seen; // reported, currentStage at that time
        // Reading currentStage inside the handler pins the order: the service must update its
        // stage before it emits, or a listener would see the previous one.
        connect(m_vpn.get(), &VpnService::stageChanged, this,
                [&](TunnelStage s) { seen.append({s, m_vpn->currentStage()}); });
        QSignalSpy traffic(m_vpn.get(), &VpnService::trafficSnapshot);
        QSignalSpy trafficErrors(m_vpn.get(), &VpnService::trafficError);

        m_controller->report(TunnelStage::Connecting);
        m_controller->report(TunnelStage::Connected);
        // A double, a string and an unknown key: the map has to be passed on whole, with no
        // conversion or filtering.
        const QVariantMap snapshot{{u"downloadSpeed"_qs, 12.5}, {u"uploadSpeed"_qs, u"3"_qs}, {u"other"_qs, 1}};
        m_controller->reportTraffic(snapshot);
        emit m_controller->trafficFailed(u"counter unavailable"_qs);

        QCOMPARE(seen, (QList<std::pair<TunnelStage, TunnelStage>>{{TunnelStage::Connecting, TunnelStage::Connecting},
                                                                   {TunnelStage::Connected, TunnelStage::Connected}}));
        QCOMPARE(traffic.size(), 1);
        QCOMPARE(traffic.first().first().toMap(), snapshot);
        QCOMPARE(trafficErrors.size(), 1);

        // After dispose a report is neither republished nor recorded. The list stays at two
        // entries and the stage stays Connected although the controller says Disconnected.
        m_vpn->dispose();
        m_controller->report(TunnelStage::Disconnected);
        QCOMPARE(seen.size(), 2);
        QCOMPARE(m_vpn->currentStage(), TunnelStage::Connected);
    }

    void connectKeepsBackendAndEndpointOutside()
    {
        test::await(m_vpn->connect(kVpnConfig));
        // No initialize came first: the connect did it itself and used the configuration's own
        // name.
        QCOMPARE(m_controller->initializeCalls.first().second, kVpnConfig.name);
        QCOMPARE(m_controller->starts.size(), 1);
        const auto &start = m_controller->starts.first();
        QCOMPARE(start.serverAddress, kVpnConfig.serverAddress);
        QCOMPARE(start.providerBundleIdentifier, u"mn.tirvo.vpn.tunnel"_qs);
        // Backend and endpoint are the same host: excluded once.
        QCOMPARE(start.config, RouteSplit::patchConfigExcludingIPs(kConfig, {u"192.0.2.7"_qs}));
        // The store keeps the configuration as the backend sent it.
        QCOMPARE(m_store->values.value(u"wg_conf"_qs), kConfig);
        QCOMPARE(m_store->values.value(u"wg_name"_qs), kVpnConfig.name);
    }

    // Each row pairs a backend URL and an endpoint with the expected hosts, backend first. Ports
    // are cut off, an empty input adds no host, and a host named by both appears once.
    void hostsToExclude_data()
    {
        QTest::addColumn<QString>("backendUrl");
        QTest::addColumn<QString>("serverAddress");
        QTest::addColumn<QStringList>("hosts");
        QTest::newRow("same host once") << "https://vpn.example.mn" << "vpn.example.mn:51820" << QStringList{"vpn.example.mn"};
        QTest::newRow("two hosts in order") << "https://api.example.mn:8443" << "192.0.2.7:51820"
                                            << QStringList{"api.example.mn", "192.0.2.7"};
        QTest::newRow("endpoint without port") << "" << "vpn.example.mn" << QStringList{"vpn.example.mn"};
        // The colons inside the brackets belong to the address; only the one after the closing
        // bracket starts a port.
        QTest::newRow("bracketed IPv6 keeps brackets") << "" << "[2001:db8::1]:51820" << QStringList{"[2001:db8::1]"};
        // A colon at position 0 has no host before it, so it is not taken as a port separator and
        // the text is kept whole.
        QTest::newRow("colon only at the start") << "" << ":51820" << QStringList{":51820"};
        QTest::newRow("nothing") << "" << "" << QStringList{};
    }

    void hostsToExclude()
    {
        QFETCH(QString, backendUrl);
        QFETCH(QString, serverAddress);
        QFETCH(QStringList, hosts);
        QCOMPARE(VpnService::hostsToExclude(backendUrl, serverAddress), hosts);
    }

    void unresolvableEndpointLeavesConfigAlone()
    {
        // With no backend and an IPv6 endpoint there is no IPv4 address to exclude, so the
        // configuration must reach the tunnel unchanged.
        makeService(QString());
        const VpnConfig v6{kConfig, u"[2001:db8::1]:51820"_qs, u"n"_qs};
        test::await(m_vpn->connect(v6));
        QCOMPARE(m_controller->starts.first().config, kConfig);
    }

    void failedStartKeepsTheConfiguration()
    {
        // A start that is turned down without an error of its own becomes a StateError. text()
        // carries the type as a prefix and message() does not.
        m_controller->startAccepted = false;
        const auto e = errorOf<StateError>(m_vpn->connect(kVpnConfig));
        QVERIFY(e);
        QCOMPARE(e->text(), u"StateError: VPN could not start."_qs);
        QCOMPARE(e->message(), u"VPN could not start."_qs);
        // The save comes before the start, so the configuration is still stored after the start
        // has failed.
        QCOMPARE(m_store->values.value(u"wg_conf"_qs), kConfig);
        QCOMPARE(m_store->values.value(u"wg_name"_qs), kVpnConfig.name);

        // startAccepted is still false here, so this also shows that the controller's own error
        // wins over the general StateError.
        m_controller->startError = u"PostUp is not allowed"_qs;
        QVERIFY(errorOf<TunnelError>(m_vpn->connect(kVpnConfig)));
    }

    void storeFailureStopsConnect()
    {
        // The failed save has to end the connect before the tunnel starts; otherwise a tunnel
        // would run whose configuration was not stored.
        m_store->failWrites = true;
        QVERIFY(errorOf<SecureStoreError>(m_vpn->connect(kVpnConfig)));
        QVERIFY(m_controller->starts.isEmpty());
    }

    // A configuration saved already is not written again; anything that may have changed the
    // store since (another configuration, a clear, a failed write, an overlapping save) is.
    void saveConfigWritesOnlyWhatChanged()
    {
        // Returns the number of store calls one save makes: 2 when it writes wg_conf and wg_name,
        // 0 when it is skipped.
        const auto writesFor = [this](const VpnConfig &config) {
            const int before = m_store->calls;
            test::await(m_vpn->saveConfig(config));
            return m_store->calls - before;
        };
        VpnConfig other = kVpnConfig;
        other.name = u"VPN (other@tirvo.mn)"_qs;
        QCOMPARE(writesFor(kVpnConfig), 2);
        QCOMPARE(writesFor(kVpnConfig), 0);
        // Only the name differs, yet both entries are written: the configuration is compared and
        // saved as a whole.
        QCOMPARE(writesFor(other), 2);
        QCOMPARE(m_store->values.value(u"wg_name"_qs), other.name);
        // Just the last saved configuration is remembered, so going back to an earlier one writes
        // again.
        QCOMPARE(writesFor(kVpnConfig), 2);

        test::await(m_vpn->clearConfig());
        QCOMPARE(writesFor(kVpnConfig), 2);
        QCOMPARE(m_store->values.value(u"wg_conf"_qs), kVpnConfig.wgQuickConfig);

        m_store->failWrites = true;
        QVERIFY(errorOf<SecureStoreError>(m_vpn->saveConfig(other)));
        m_store->failWrites = false;
        // kVpnConfig was the last successful save, but the failed one may have changed part of the
        // store. The service must forget what it knew, so 2 calls are expected and not 0.
        QCOMPARE(writesFor(kVpnConfig), 2);

        // Two saves at once, their writes taking turns: what is skipped afterwards is what the
        // store holds.
        auto first = m_vpn->saveConfig(other);
        // Started before the first save is awaited, so the two can interleave. They share the same
        // wg_conf text, which leaves wg_name as the entry that tells which save won.
        auto second = m_vpn->saveConfig(kVpnConfig);
        test::await(std::move(first));
        test::await(std::move(second));
        QCOMPARE(writesFor(kVpnConfig), 0);
        QCOMPARE(m_store->values.value(u"wg_conf"_qs), kVpnConfig.wgQuickConfig);
        QCOMPARE(m_store->values.value(u"wg_name"_qs), kVpnConfig.name);
    }

    void clearConfigDeletesBoth()
    {
        test::await(m_vpn->saveConfig(kVpnConfig));
        // A save alone stores just the two configuration entries; backend addresses are added by a
        // connect.
        QCOMPARE(m_store->values.size(), 2);
        test::await(m_vpn->clearConfig());
        QVERIFY(m_store->values.isEmpty());
    }

    // Rows give the stage at the call, how the controller behaves on stop, and the expected stops
    // and clock waits in milliseconds.
    void disconnectAndWait_data()
    {
        QTest::addColumn<TunnelStage>("stage");
        QTest::addColumn<bool>("reportsDown");
        QTest::addColumn<bool>("stopFails");
        QTest::addColumn<int>("stops");
        QTest::addColumn<QList<int>>("waits");
        QTest::newRow("already down") << TunnelStage::Disconnected << true << false << 0 << QList<int>{};
        QTest::newRow("goes down") << TunnelStage::Connected << true << false << 1 << QList<int>{400};
        // Without a report the wait for the stage runs its full 6000 ms, and the closing 400 ms
        // pause still follows.
        QTest::newRow("never reports down") << TunnelStage::Connected << false << false << 1 << QList<int>{6000, 400};
        // The stop error is swallowed and the 6000 ms wait is left out, as no report is to be
        // expected from a stop that failed.
        QTest::newRow("stop fails") << TunnelStage::Connecting << false << true << 1 << QList<int>{400};
    }

    void disconnectAndWait()
    {
        QFETCH(TunnelStage, stage);
        QFETCH(bool, reportsDown);
        QFETCH(bool, stopFails);
        QFETCH(int, stops);
        QFETCH(QList<int>, waits);
        test::await(m_vpn->initialize());
        // The stage is set by a report through the controller, because the service decides from
        // the last stage it heard whether there is anything to stop.
        m_controller->report(stage);
        m_controller->reportsDisconnectedOnStop = reportsDown;
        if (stopFails)
            m_controller->stopError = u"stop failed"_qs;
        const qint64 before = m_clock->now().toEpochMicros();

        test::await(m_vpn->disconnectAndWait());

        QCOMPARE(m_controller->stops, stops);
        QList<int> asked;
        for (auto w : m_clock->waits())
            asked.append(int(w.count()));
        QCOMPARE(asked, waits);
        qint64 total = 0;
        for (int w : waits)
            total += w;
        // The fake clock must have moved by exactly the waits. For "never reports down" that is
        // 6000 + 400 = 6400 ms, or 6400000 microseconds.
        QCOMPARE(m_clock->now().toEpochMicros() - before, total * 1000);
    }

    // Unlike disconnectAndWait, a plain disconnect hands the controller's stop error to its
    // caller.
    void disconnectPassesStopErrors()
    {
        test::await(m_vpn->initialize());
        m_controller->stopError = u"helper gone"_qs;
        const auto e = errorOf<TunnelError>(m_vpn->disconnect());
        QVERIFY(e);
        QCOMPARE(e->text(), u"helper gone"_qs);
    }
};

// The tests need an event loop but no GUI. The moc file is included below because the Q_OBJECT
// class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestVpnService)
#include "tst_vpn_service.moc"
