/*
 * Drives the monitor against a local TLS server that plays the event stream, with a fake clock for
 * pauses and a scripted controller for the tunnel. A test scripts the responses, starts the watch
 * with a token, then writes to or closes the open streams. It reads the outcome from the recorded
 * end reasons, the tunnel stop count, the number of requests and the waits asked of the clock.
 * Network traffic is real and needs the event loop, hence the QTRY macros, while back-off pauses
 * pass without real time.
 */
#include "core/services/api_client.h"
#include "core/services/device_session_monitor.h"
#include "core/services/vpn_service.h"
#include "fixtures/fake_clock.h"
#include "fixtures/in_memory_secure_store.h"
#include "fixtures/scripted_tunnel_controller.h"
#include "fixtures/task_helpers.h"
#include "fixtures/tls_test_server.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace tirvo;
using test::TlsTestServer;
using Response = TlsTestServer::Response;
using Mode = TlsTestServer::Response::Mode;

namespace {
const QByteArray kEvents = "/api/v1/devices/events";
// Has no line end, so that each test can choose LF, CR, a split pair or none.
const QByteArray kRevoked = R"(data: {"event":"device_revoked"})";

// The response stays open after its headers until closeStreams() or the client ends it, so a test
// can send lines at moments it picks.
Response stream()
{
    return Response{200, {{"Content-Type", "text/event-stream"}}, {}, Mode::Stream};
}

// The clock records each requested wait in order, so this list is the back-off sequence as the
// monitor asked for it.
QList<int> waitsInMs(const test::FakeClock &clock)
{
    QList<int> out;
    for (auto w : clock.waits())
        out.append(int(w.count()));
    return out;
}
} // namespace

// Every test gets a fresh set of these objects from init(). The monitor and the VPN service
// receive plain pointers, so ownership stays with the members here.
class TestDeviceSessionMonitor : public QObject
{
    Q_OBJECT

    std::unique_ptr<TlsTestServer> m_server;
    std::unique_ptr<ApiClient> m_api;
    // Waits are recorded and end at once unless the clock is held. In that case they stay pending
    // until releaseHeldWaits().
    std::unique_ptr<test::FakeClock> m_clock;
    std::unique_ptr<test::InMemorySecureStore> m_store;
    std::unique_ptr<test::ScriptedTunnelController> m_controller;
    std::unique_ptr<VpnService> m_vpn;
    std::unique_ptr<DeviceSessionMonitor> m_monitor;
    // Reasons passed to the monitor's callback, in order. An empty list means that the session was
    // not ended.
    QList<DeviceSessionEndReason> m_ended;

    // Initialising comes first because the service obtains its controller only then. A stage
    // reported earlier would have no listener.
    void bringTunnelTo(TunnelStage stage)
    {
        test::await(m_vpn->initialize());
        m_controller->report(stage);
    }

private slots:
    // Builds in order of dependence: the server comes first because its origin goes into the API
    // client and the VPN service, and the monitor last because it takes pointers to three of the
    // others.
    void init()
    {
        m_server = std::make_unique<TlsTestServer>();
        m_api = std::make_unique<ApiClient>(m_server->origin(), QList<QSslCertificate>{TlsTestServer::certificate()});
        m_api->setDeviceId(u"id-1"_qs);
        m_api->setDeviceName(u"lab-pc"_qs);
        m_clock = std::make_unique<test::FakeClock>();
        m_store = std::make_unique<test::InMemorySecureStore>();
        m_controller = std::make_unique<test::ScriptedTunnelController>();
        m_vpn = std::make_unique<VpnService>(m_store.get(), m_clock.get(), [this] { return m_controller.get(); },
                                             m_server->origin(), u"mn.tirvo.vpn.tunnel"_qs);
        m_ended.clear();
        m_monitor = std::make_unique<DeviceSessionMonitor>(m_api.get(), m_vpn.get(), m_clock.get(),
                                                           [this](DeviceSessionEndReason r) { m_ended.append(r); });
    }

    // The monitor goes first because it holds pointers to the API client, the VPN service and the
    // clock. The clock, store and controller are left standing until the next init() replaces
    // them, by which time nothing built on them remains.
    void cleanup()
    {
        m_monitor.reset();
        m_server.reset();
        m_vpn.reset();
        m_api.reset();
    }

    void revocationEndsTheSessionAtOnce()
    {
        bringTunnelTo(TunnelStage::Connected);
        m_server->setResponse("GET", kEvents, stream());
        m_monitor->start(u"tok-1"_qs);
        QTRY_COMPARE(m_server->openStreamCount(), 1);

        const auto &r = m_server->requests().first();
        QCOMPARE(r.method, QByteArray("GET"));
        // The whole header list is compared, so an additional header or a changed order fails the
        // test as well.
        const test::Headers sent = r.protocolHeaders();
        QCOMPARE(sent, (test::Headers{{"Authorization", "Bearer tok-1"}, {"Accept", "text/event-stream"},
                                      {"Cache-Control", "no-cache"}, {"X-Device-ID", "id-1"}, {"X-Device-Name", "lab-pc"}}));

        // Lines that are no revocation change nothing.
        m_server->writeToStreams(": keep-alive\nevent: device\nid: 7\n\ndata:{\"event\":\"device_revoked\"}\n"
                                 "data: {\"event\":\"device_added\"}\ndata: {\"event\":1}\ndata: [\"device_revoked\"]\n"
                                 "data: not json\n");
        // Nothing happening cannot be polled for, so the lines get a fixed time to arrive. Among
        // them are a payload with no blank after "data:", an event that is a number, a JSON array
        // and text that is not JSON.
        QTest::qWait(100);
        QVERIFY(m_ended.isEmpty());
        QCOMPARE(m_controller->stops, 0);

        QElapsedTimer sinceWrite;
        qint64 stopAfterNs = -1;
        // The time is taken inside the stop call itself. Reading it after QTRY_COMPARE would add
        // that macro's polling interval to the result.
        m_controller->onStop = [&] { stopAfterNs = sinceWrite.nsecsElapsed(); };
        sinceWrite.start();
        m_server->writeToStreams(kRevoked + "\n");
        QTRY_COMPARE(m_ended, QList<DeviceSessionEndReason>{DeviceSessionEndReason::Revoked});
        QCOMPARE(m_controller->stops, 1);
        QVERIFY(!m_monitor->isWatching());
        QVERIFY(stopAfterNs > 0);
        qInfo("revocation written to tunnel stop requested: %.2f ms", stopAfterNs / 1e6);
        QTRY_COMPARE(m_server->openStreamCount(), 0); // the attempt's client is closed
        // Still the first request: a revocation ends the watch and does not lead to a reconnect.
        QCOMPARE(m_server->requests().size(), 1);
    }

    void lineEnds_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<bool>("revoked");
        QTest::newRow("LF") << QList<QByteArray>{kRevoked + "\n"} << true;
        // The CR alone already ends the line. The LF that arrives in the next read belongs to the
        // same line end and must do no harm.
        QTest::newRow("CR LF split between reads") << QList<QByteArray>{kRevoked + "\r", "\ndata: x\n"} << true;
        QTest::newRow("lone CR") << QList<QByteArray>{kRevoked + "\r"} << true;
        QTest::newRow("line split between reads") << QList<QByteArray>{"data: {\"event\":\"dev", "ice_revoked\"}\n"} << true;
        QTest::newRow("blanks around the payload") << QList<QByteArray>{"data:   {\"event\":\"device_revoked\"}  \n"} << true;
        // With no line end the payload is judged only when closeStreams() ends the body.
        QTest::newRow("last line without an end") << QList<QByteArray>{kRevoked} << true;
        // Each data line is parsed by itself. Neither half is valid JSON, so there is no
        // revocation and the monitor reconnects.
        QTest::newRow("two data lines are not joined")
                << QList<QByteArray>{"data: {\"event\":\ndata: \"device_revoked\"}\n"} << false;
    }

    void lineEnds()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(bool, revoked);
        bringTunnelTo(TunnelStage::Connected);
        // The second stream is for the row that is not revoked, where the monitor opens a new
        // connection after the first one closes.
        m_server->setResponses("GET", kEvents, {stream(), stream()});
        m_monitor->start(u"t"_qs);
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        for (const QByteArray &chunk : chunks) {
            m_server->writeToStreams(chunk);
            // Gives the client time to read each chunk separately. Without the pause, two chunks
            // could arrive in one read and the split would go untested.
            QTest::qWait(30);
        }
        m_server->closeStreams(); // the body ends: what is left is a final line
        if (revoked) {
            QTRY_COMPARE(m_ended.size(), 1);
        } else {
            QTRY_COMPARE(m_server->requests().size(), 2); // reopened instead
            QVERIFY(m_ended.isEmpty());
        }
    }

    void endedStreamIsReopenedAtOnce()
    {
        m_server->setResponses("GET", kEvents, {stream(), stream()});
        m_monitor->start(u"t"_qs);
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        m_api->setDeviceId(u"id-2"_qs); // read afresh for every attempt
        QTest::qWait(100);                         // the client has read the status
        m_clock->advance(std::chrono::seconds(1)); // and the stream lives its second
        m_server->closeStreams();
        QTRY_COMPARE(m_server->requests().size(), 2);
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        QCOMPARE(m_server->requests()[1].header("X-Device-ID"), QByteArray("id-2"));
        // A stream that lived for its second and then ended is no failure, so it neither raises
        // the count nor causes a pause.
        QCOMPARE(m_monitor->failures(), 0);
        QVERIFY(m_clock->waits().isEmpty());
    }

    // Failed attempts here are refused connections: Qt resends a request whose connection
    // closes early, so a server-side drop would not map one to one onto attempts.
    void failuresBackOffAndAResponseResetsThem()
    {
        // Holding the clock stops the monitor in each pause, which lets the loop check the failure
        // count before the next attempt begins.
        m_clock->setHeld(true);
        m_server->pauseListening();
        m_monitor->start(u"t"_qs);
        for (int failure = 1; failure <= 5; ++failure) {
            QTRY_COMPARE(m_clock->heldWaits(), 1);
            QCOMPARE(m_monitor->failures(), failure);
            // Listening resumes before the fifth pause is released, so the sixth attempt connects.
            // One more refusal would end the session, as sixFailuresEndTheSession() shows.
            if (failure == 5) {
                m_server->setResponse("GET", kEvents, stream());
                m_server->resumeListening();
            }
            m_clock->releaseHeldWaits();
        }
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        QTRY_COMPARE(m_monitor->failures(), 0); // once the client has the status
        // The pause doubles with each failure: 2000 ms after the first, 2000 * 16 = 32000 ms after
        // the fifth.
        QCOMPARE(waitsInMs(*m_clock), (QList<int>{2000, 4000, 8000, 16000, 32000}));
        QVERIFY(m_ended.isEmpty());
    }

    void sixFailuresEndTheSession()
    {
        bringTunnelTo(TunnelStage::Connected);
        m_server->pauseListening();
        m_monitor->start(u"t"_qs);
        // Six real connection attempts have to be refused first, so this allows more than the five
        // seconds QTRY_COMPARE gives by default. The pauses themselves, 62 seconds in all, pass on
        // the fake clock.
        QTRY_COMPARE_WITH_TIMEOUT(m_ended, QList<DeviceSessionEndReason>{DeviceSessionEndReason::TunnelUnreachable}, 10000);
        // Five pauses lie between six attempts. The sixth failure ends the session with no pause
        // after it.
        QCOMPARE(waitsInMs(*m_clock), (QList<int>{2000, 4000, 8000, 16000, 32000}));
        QCOMPARE(m_monitor->failures(), 6);
        QCOMPARE(m_controller->stops, 1);
        QVERIFY(!m_monitor->isWatching());
    }

    void invalidUtf8FailsTheAttempt()
    {
        m_server->setResponses("GET", kEvents, {stream(), stream()});
        m_monitor->start(u"t"_qs);
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        // C3 opens a two-byte sequence, but 28 is a plain bracket and not a continuation byte. The
        // attempt counts as a first failure, hence the single 2000 ms pause.
        m_server->writeToStreams("data: \xC3\x28\n");
        QTRY_COMPARE(m_server->requests().size(), 2);
        QCOMPARE(waitsInMs(*m_clock), QList<int>{2000});
    }

    // An oversized line costs only itself: the revocation after it on the same connection
    // is read, and nothing reconnects.
    void lineLongerThanTheBoundIsDropped()
    {
        bringTunnelTo(TunnelStage::Connected);
        m_server->setResponses("GET", kEvents, {stream(), stream()});
        m_monitor->start(u"t"_qs);
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        // The opening text is 16 bytes long, so the line passes 1 MiB by that much before it has
        // an end. It goes out as sixteen pieces of 64 KiB and a last one of 16 bytes.
        QByteArray huge = "data: {\"event\":\"" + QByteArray(1024 * 1024, 'x');
        for (qsizetype at = 0; at < huge.size(); at += 64 * 1024) {
            m_server->writeToStreams(huge.mid(at, 64 * 1024));
            QTest::qWait(5);
        }
        // The line end after the closing brace finishes the oversized line. Without it, the
        // revocation would be part of the text being dropped.
        m_server->writeToStreams("\"}\n" + kRevoked + "\n");
        QTRY_COMPARE(m_ended, QList<DeviceSessionEndReason>{DeviceSessionEndReason::Revoked});
        QCOMPARE(m_server->requests().size(), 1);
        QVERIFY(m_clock->waits().isEmpty());
        QCOMPARE(m_controller->stops, 1);
    }

    // A backend (or proxy) that answers 200 and ends the stream at once gets a growing pause
    // between attempts instead of a tight loop, and never ends the session by it.
    void streamsEndingAtOnceAreReopenedWithAGrowingPause()
    {
        bringTunnelTo(TunnelStage::Connected);
        // Without Mode::Stream the response is complete as soon as its headers are sent.
        const Response empty{200, {{"Content-Type", "text/event-stream"}}, {}};
        m_server->setResponse("GET", kEvents, empty);
        m_clock->setHeld(true);
        m_monitor->start(u"t"_qs);
        for (int attempt = 1; attempt <= 9; ++attempt) {
            QTRY_COMPARE(m_clock->heldWaits(), 1);
            QCOMPARE(m_server->requests().size(), attempt);
            // The growing pause is kept apart from the failure count, which stays at zero. That is
            // why nine such attempts do not end the session although six failures would.
            QCOMPARE(m_monitor->failures(), 0);
            m_clock->releaseHeldWaits();
        }
        // Doubling stops at one minute: 32000 ms would be followed by 64000, but 60000 is asked
        // for from the sixth attempt on.
        QCOMPARE(waitsInMs(*m_clock), (QList<int>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000}));
        QVERIFY(m_ended.isEmpty());
        QCOMPARE(m_controller->stops, 0);

        // A stream that lives its second is reopened at once, and the pause starts over.
        m_server->setResponses("GET", kEvents, {stream(), empty});
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        QTest::qWait(100); // the client has read the status
        m_clock->advance(std::chrono::seconds(5));
        m_server->closeStreams();
        QTRY_COMPARE(m_clock->heldWaits(), 1); // after the empty stream that came next
        // Nine pauses from the loop and one after the empty stream. The stream that lived five
        // seconds added none, and it put the next pause back to 2000 ms.
        QCOMPARE(m_clock->waits().size(), 10);
        QCOMPARE(m_clock->waits().last(), std::chrono::milliseconds(2000));
        // Stopping comes before the release, so the loop wakes to find its watch over and makes no
        // further attempt. The hold is lifted first, so no later wait can get stuck.
        m_monitor->stop();
        m_clock->setHeld(false);
        m_clock->releaseHeldWaits();
        QTest::qWait(50); // the stopped loop winds down before this test's clock goes
    }

    // These four statuses end the watch for good, with no retry, no callback and no tunnel stop.
    void unauthorisedStopsQuietly_data()
    {
        QTest::addColumn<int>("status");
        for (int status : {401, 403, 404, 405})
            QTest::newRow(QByteArray::number(status)) << status;
    }

    void unauthorisedStopsQuietly()
    {
        QFETCH(int, status);
        bringTunnelTo(TunnelStage::Connected);
        m_server->setResponse("GET", kEvents, Response::json(status, R"({"error":"invalid token"})"));
        m_monitor->start(u"t"_qs);
        QTRY_VERIFY(!m_monitor->isWatching());
        // Time in which a retry or a late callback would show itself before the counts are
        // checked.
        QTest::qWait(100);
        QCOMPARE(m_server->requests().size(), 1);
        QVERIFY(m_ended.isEmpty());
        QCOMPARE(m_controller->stops, 0);
    }

    void otherStatusRetriesAfterTenSeconds()
    {
        m_server->setResponses("GET", kEvents, {Response::json(500, "{}"), stream()});
        m_monitor->start(u"t"_qs);
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        // A status outside the quiet ones gets a fixed 10000 ms instead of the 2000 ms of a first
        // refused connection.
        QCOMPARE(waitsInMs(*m_clock), QList<int>{10000});
        QTRY_COMPARE(m_monitor->failures(), 0);
    }

    void secondStartReplacesTheFirst()
    {
        m_server->setResponse("GET", kEvents, stream());
        m_monitor->start(u"first"_qs);
        m_monitor->start(u"second"_qs);
        QTRY_COMPARE(m_server->openStreamCount(), 2); // the first request was already on its way
        m_server->writeToStreams(": ping\n");        // the replaced watch ends at its next line
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        QTest::qWait(100);
        QCOMPARE(m_server->requests().size(), 2);
        m_server->writeToStreams(kRevoked + "\n");
        // One entry, although both watches were given the same callback: the replaced watch
        // reports nothing.
        QTRY_COMPARE(m_ended.size(), 1);
        QSet<QByteArray> tokens;
        for (const auto &r : m_server->requests())
            tokens.insert(r.header("Authorization"));
        // Compared as a set because the two requests may reach the server in either order.
        QCOMPARE(tokens, (QSet<QByteArray>{"Bearer first", "Bearer second"}));
    }

    // The callback still runs, but a tunnel that is only Connecting is not asked to stop. The
    // tests that start from Connected expect exactly one stop.
    void sessionEndingWhileConnectingLeavesTheTunnel()
    {
        bringTunnelTo(TunnelStage::Connecting);
        m_server->setResponse("GET", kEvents, stream());
        m_monitor->start(u"t"_qs);
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        m_server->writeToStreams(kRevoked + "\n");
        QTRY_COMPARE(m_ended, QList<DeviceSessionEndReason>{DeviceSessionEndReason::Revoked});
        QCOMPARE(m_controller->stops, 0);
    }

    void stoppedWatchDoesNothingMore()
    {
        bringTunnelTo(TunnelStage::Connected);
        m_server->setResponse("GET", kEvents, stream());
        m_monitor->start(u"t"_qs);
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        m_monitor->stop();
        // The stopped watch does not act on this line, but receiving it is what makes it close its
        // connection.
        m_server->writeToStreams(kRevoked + "\n");
        QTRY_COMPARE(m_server->openStreamCount(), 0);
        QTest::qWait(100);
        QVERIFY(m_ended.isEmpty());
        QCOMPARE(m_controller->stops, 0);
        QCOMPARE(m_server->requests().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestDeviceSessionMonitor)
#include "tst_device_session_monitor.moc"
