// The helper's client against a stand-in helper on a local socket: an answer arrives in
// time, or the request gives up after ten seconds (virtual time) with a clear message; a
// helper that goes away is reported and found again; messages of any shape are read without
// taking the client down. Only a helper running as the expected user is talked to.
#include "app/session/session_clock.h"
#include "core/services/system_clock.h"
#include "fixtures/fake_clock.h"
#include "fixtures/task_helpers.h"
#include "platform/helper_tunnel_controller.h"

#include <nlohmann/json.hpp>

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>


using namespace tirvo;

class TestHelperTunnelController : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QLocalServer m_server;
    QList<QLocalSocket *> m_clients;
    bool m_answers = true;
    std::string m_stage = "disconnected"; // what the stand-in reports
    QByteArray m_reply;                   // when set, the answer to every request, "ID" replaced
    nlohmann::json m_lastRequest;
    QByteArray m_received; // every line the stand-in was sent

private slots:
    void init()
    {
        m_server.close();
        m_server.disconnect(this);
        m_clients.clear();
        m_stage = "disconnected";
        m_answers = true;
        m_reply.clear();
        m_received.clear();
        QVERIFY(m_server.listen(m_dir.filePath(u"helper.sock"_qs)));
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *client = m_server.nextPendingConnection()) {
                m_clients.append(client);
                const nlohmann::json greeting{{"event", "stage"}, {"stage", m_stage}};
                client->write(QByteArray::fromStdString(greeting.dump()) + '\n');
                connect(client, &QLocalSocket::readyRead, this, [this, client] {
                    while (client->canReadLine()) {
                        const QByteArray line = client->readLine();
                        m_received += line;
                        const auto request = nlohmann::json::parse(line.toStdString());
                        m_lastRequest = request;
                        if (m_answers && !m_reply.isEmpty()) {
                            client->write(QByteArray(m_reply).replace("ID", QByteArray::number(request["id"].get<qint64>())) + '\n');
                        } else if (m_answers) {
                            nlohmann::json reply{{"id", request["id"]}, {"ok", true}, {"stage", m_stage}};
                            client->write(QByteArray::fromStdString(reply.dump()) + '\n');
                        }
                    }
                });
            }
        });
    }

    void answerInTime()
    {
        test::FakeClock clock;
        clock.setHeld(true); // the time limit does not run out on its own
        HelperTunnelController controller(m_server.fullServerName(), &clock);
        controller.setHelperAccount(PeerAccount::current()); // the stand-in runs as this test's user
        test::await(controller.initialize(u"wg0"_qs, u"TIRVO VPN"_qs));
        QCOMPARE(clock.waits(), QList<std::chrono::milliseconds>{std::chrono::seconds(10)});
        clock.releaseHeldWaits(); // a limit whose request has ended does nothing
        QTest::qWait(20);
    }

    void silentHelperIsGivenUpOn()
    {
        m_answers = false;
        test::FakeClock clock;
        HelperTunnelController controller(m_server.fullServerName(), &clock);
        controller.setHelperAccount(PeerAccount::current()); // the stand-in runs as this test's user
        const auto e = test::errorOf<TunnelError>(controller.initialize(u"wg0"_qs, u"TIRVO VPN"_qs));
        QVERIFY(e);
        QCOMPARE(e->text(), u"VPN үйлчилгээ хариу өгсөнгүй. Дахин оролдоно уу."_qs);
        QCOMPARE(clock.waits(), QList<std::chrono::milliseconds>{std::chrono::seconds(10)});
    }

    // The helper goes away (killed, restarted by its service manager): the controller says it
    // is lost, and makes up no stage meanwhile (a tunnel that was up most likely still is);
    // it asks again until the helper is back, when the helper's own report counts.
    void lostHelperIsReportedAndFoundAgain_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("message");
        const QString lost = u"VPN үйлчилгээтэй холболт тасарлаа."_qs;
        const QString mayBeUp = lost + u" VPN асаалттай хэвээр байж магадгүй."_qs;
        QTest::newRow("tunnel up") << u"connected"_qs << mayBeUp;
        QTest::newRow("on the way up") << u"connecting"_qs << mayBeUp;
        QTest::newRow("no tunnel") << u"disconnected"_qs << lost;
    }

    void lostHelperIsReportedAndFoundAgain()
    {
        QFETCH(QString, stage);
        QFETCH(QString, message);
        m_stage = stage.toStdString();
        SystemClock clock;
        HelperTunnelController controller(m_server.fullServerName(), &clock);
        controller.setHelperAccount(PeerAccount::current()); // the stand-in runs as this test's user
        QSignalSpy stages(&controller, &TunnelController::stageChanged);
        QSignalSpy lost(&controller, &TunnelController::controllerLost);
        QSignalSpy back(&controller, &TunnelController::controllerBack);
        test::await(controller.initialize(u"wg0"_qs, u"TIRVO VPN"_qs));
        const TunnelStage before = *tunnelStageFromName(stage);
        QCOMPARE(stages.size(), 1);
        QCOMPARE(stages.takeFirst().at(0).value<TunnelStage>(), before);

        QCOMPARE(m_clients.size(), 1);
        m_clients.first()->abort();
        QTRY_COMPARE(lost.size(), 1);
        QCOMPARE(lost.first().at(0).toString(), message);
        QVERIFY(controller.lost());
        QVERIFY(stages.isEmpty());

        // Back within about a second; its greeting tells the stage again.
        QTRY_COMPARE_WITH_TIMEOUT(m_clients.size(), 2, 5000);
        QTRY_VERIFY(!stages.isEmpty());
        QCOMPARE(stages.last().at(0).value<TunnelStage>(), before);
        QCOMPARE(back.size(), 1);
        QVERIFY(!controller.lost());
        QCOMPARE(lost.size(), 1);
        test::await(controller.stop(false)); // and it is asked again
    }

    // "Try again" while the helper is away: refused with the helper's missing text; once it
    // listens again, reached at once, without waiting for the next look.
    void reachWhileLost()
    {
        m_stage = "connected";
        test::FakeClock clock;
        clock.setHeld(true); // no look of its own meanwhile: only the taps reach it
        HelperTunnelController controller(m_server.fullServerName(), &clock);
        controller.setHelperAccount(PeerAccount::current()); // the stand-in runs as this test's user
        test::await(controller.initialize(u"wg0"_qs, u"TIRVO VPN"_qs));
        QSignalSpy stages(&controller, &TunnelController::stageChanged);
        const QString path = m_server.fullServerName();
        m_server.close();
        m_clients.first()->abort();
        QTRY_VERIFY(controller.lost());
        const auto e = test::errorOf<TunnelError>(controller.reach());
        QVERIFY(e);
        QCOMPARE(e->text(), u"VPN үйлчилгээ ажиллахгүй байна."_qs);
        QVERIFY(controller.lost());
        QVERIFY(m_server.listen(path));
        test::await(controller.reach());
        QVERIFY(!controller.lost());
        QVERIFY(!stages.isEmpty());
        QCOMPARE(stages.last().at(0).value<TunnelStage>(), TunnelStage::Connected);
        // The looks and limits that waited on the held clock end before it goes.
        clock.setHeld(false);
        clock.releaseHeldWaits();
        QTest::qWait(20);
    }

    // The helper must run as the expected user (root in use; here the stand-in runs as this
    // test's user). Anyone else behind the socket is turned away before a word reaches it,
    // not even the greeting's request, and what it sent is not read; the user is told that
    // the service cannot be trusted, as the controller's other failures are told.
    void helperOfAnotherUserIsTurnedAway_data()
    {
        QTest::addColumn<bool>("expectedUser");
        QTest::newRow("the expected user") << true;
        QTest::newRow("another user") << false;
    }

    void helperOfAnotherUserIsTurnedAway()
    {
        QFETCH(bool, expectedUser);
        m_stage = "connected";
        test::FakeClock clock;
        clock.setHeld(true); // no request's time limit runs out
        HelperTunnelController controller(m_server.fullServerName(), &clock);
        controller.setHelperAccount(expectedUser ? PeerAccount::current() : PeerAccount::none());
        QSignalSpy stages(&controller, &TunnelController::stageChanged);
        if (expectedUser) {
            test::await(controller.initialize(u"wg0"_qs, u"TIRVO VPN"_qs));
            QCOMPARE(m_lastRequest["op"].get<std::string>(), "initialize");
            QCOMPARE(stages.size(), 1);
            QCOMPARE(stages.first().at(0).value<TunnelStage>(), TunnelStage::Connected);
            return;
        }
        for (int attempt = 0; attempt < 2; ++attempt) { // the first greeting, then a start
            const auto e = attempt == 0
                    ? test::errorOf<TunnelError>(controller.initialize(u"wg0"_qs, u"TIRVO VPN"_qs))
                    : test::errorOf<TunnelError>(controller.start(u"203.0.113.1"_qs, u"[Interface]"_qs, u"id"_qs));
            QVERIFY(e);
            QCOMPARE(e->text(), u"VPN үйлчилгээнд итгэх боломжгүй байна."_qs);
            QTRY_COMPARE(m_clients.size(), attempt + 1);
            QTRY_COMPARE(m_clients.last()->state(), QLocalSocket::UnconnectedState);
        }
        QCOMPARE(m_received, QByteArray());
        for (QLocalSocket *client : std::as_const(m_clients))
            QCOMPARE(client->bytesAvailable(), 0);
        QVERIFY(stages.isEmpty()); // the stand-in's greeting was never taken for the helper's
        QVERIFY(!controller.lost());

        // Each connection is checked anew: the right user is talked to again.
        controller.setHelperAccount(PeerAccount::current());
        test::await(controller.initialize(u"wg0"_qs, u"TIRVO VPN"_qs));
        QCOMPARE(stages.size(), 1);
    }

    // The helper goes away and another user's process takes its place: it is not greeted; a
    // "try again" says why; the search goes on for the real helper.
    void anotherUserFoundInTheHelpersPlace()
    {
        m_stage = "connected";
        test::FakeClock clock;
        clock.setHeld(true); // no look of its own meanwhile: only the taps reach it
        HelperTunnelController controller(m_server.fullServerName(), &clock);
        controller.setHelperAccount(PeerAccount::current());
        test::await(controller.initialize(u"wg0"_qs, u"TIRVO VPN"_qs));
        QSignalSpy stages(&controller, &TunnelController::stageChanged);
        m_clients.first()->abort();
        QTRY_VERIFY(controller.lost());
        m_received.clear();

        controller.setHelperAccount(PeerAccount::none()); // as though another process served the path
        const auto e = test::errorOf<TunnelError>(controller.reach());
        QVERIFY(e);
        QCOMPARE(e->text(), u"VPN үйлчилгээнд итгэх боломжгүй байна."_qs);
        QTRY_COMPARE(m_clients.size(), 2);
        QTRY_COMPARE(m_clients.last()->state(), QLocalSocket::UnconnectedState);
        QCOMPARE(m_received, QByteArray());
        QVERIFY(controller.lost());
        QVERIFY(stages.isEmpty());

        controller.setHelperAccount(PeerAccount::current());
        test::await(controller.reach());
        QVERIFY(!controller.lost());
        QVERIFY(!stages.isEmpty());
        clock.setHeld(false);
        clock.releaseHeldWaits();
        QTest::qWait(20);
    }

    // A traffic event in every shape a peer could send: the screen's rate is the number, or
    // the number a text holds, and 0 for anything else. None of them takes the client down,
    // which goes on answering.
    void trafficEventsOfAnyShape_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<double>("download"); // bytes per second on the screen
        QTest::addColumn<double>("upload");
        QTest::newRow("texts") << QByteArray(R"({"event":"traffic","downloadSpeed":"12.5","uploadSpeed":"fast"})")
                               << 12800.0 << 0.0;
        QTest::newRow("numbers") << QByteArray(R"({"event":"traffic","downloadSpeed":3,"uploadSpeed":0.5})")
                                 << 3072.0 << 512.0;
        QTest::newRow("missing") << QByteArray(R"({"event":"traffic"})") << 0.0 << 0.0;
        QTest::newRow("null") << QByteArray(R"({"event":"traffic","downloadSpeed":null,"uploadSpeed":null})")
                              << 0.0 << 0.0;
        QTest::newRow("array, object")
                << QByteArray(R"({"event":"traffic","downloadSpeed":[12],"uploadSpeed":{"v":1}})") << 0.0 << 0.0;
        QTest::newRow("boolean, empty text")
                << QByteArray(R"({"event":"traffic","downloadSpeed":true,"uploadSpeed":""})") << 0.0 << 0.0;
        QTest::newRow("huge integer")
                << QByteArray(R"({"event":"traffic","downloadSpeed":18446744073709551615,"uploadSpeed":-9223372036854775808})")
                << 18446744073709551615.0 * 1024 << -9223372036854775808.0 * 1024;
        QTest::newRow("huge, infinite once in bytes")
                << QByteArray(R"({"event":"traffic","downloadSpeed":1.7e308,"uploadSpeed":"1e400"})") << 0.0 << 0.0;
    }

    void trafficEventsOfAnyShape()
    {
        QFETCH(QByteArray, line);
        QFETCH(double, download);
        QFETCH(double, upload);
        SystemClock clock;
        HelperTunnelController controller(m_server.fullServerName(), &clock);
        controller.setHelperAccount(PeerAccount::current()); // the stand-in runs as this test's user
        QSignalSpy traffic(&controller, &TunnelController::trafficSnapshot);
        test::await(controller.initialize(u"wg0"_qs, u"TIRVO VPN"_qs));
        m_clients.first()->write(line + '\n');
        QTRY_COMPARE(traffic.size(), 1);
        const QVariantMap snapshot = traffic.first().at(0).toMap();
        QCOMPARE(SessionClock::trafficRate(snapshot.value(u"downloadSpeed"_qs)), download);
        QCOMPARE(SessionClock::trafficRate(snapshot.value(u"uploadSpeed"_qs)), upload);
        test::await(controller.stop(false));
    }

    // Answers and events whose fields have the wrong type: a request fails with a plain
    // message or reads the field as absent, an event is passed over, and the client goes on.
    void malformedMessagesAreReadSafely_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("error"); // of the start request; empty when it succeeds
        QTest::addColumn<bool>("accepted");
        QTest::newRow("ok as text") << QByteArray(R"({"id":ID,"ok":"true","accepted":true})") << u"request failed"_qs << false;
        QTest::newRow("error as number") << QByteArray(R"({"id":ID,"ok":false,"error":42})") << u"request failed"_qs << false;
        QTest::newRow("error given") << QByteArray(R"({"id":ID,"ok":false,"error":"no engine"})") << u"no engine"_qs << false;
        QTest::newRow("accepted as text") << QByteArray(R"({"id":ID,"ok":true,"accepted":"yes"})") << QString() << false;
        QTest::newRow("accepted") << QByteArray(R"({"id":ID,"ok":true,"accepted":true,"stage":7})") << QString() << true;
    }

    // The setting goes with every start; the helper's word on the block comes with each stage,
    // before the stage itself, and only a true boolean counts.
    void killSwitchTravels()
    {
        test::FakeClock clock;
        clock.setHeld(true); // no request's time limit runs out
        HelperTunnelController controller(m_server.fullServerName(), &clock);
        controller.setHelperAccount(PeerAccount::current()); // the stand-in runs as this test's user
        test::await(controller.initialize(u"wg0"_qs, u"TIRVO VPN"_qs));
        for (const bool on : {true, false}) {
            controller.setKillSwitch(on);
            // The stand-in answers without "accepted": the start is refused, the request was sent.
            QVERIFY(!test::await(controller.start(u"203.0.113.1"_qs, u"[Interface]"_qs, u"id"_qs)));
            QCOMPARE(m_lastRequest["op"].get<std::string>(), "start");
            QCOMPARE(m_lastRequest["killSwitch"].get<bool>(), on);
        }
        QList<bool> seen; // what blocking() said when each stage arrived
        connect(&controller, &TunnelController::stageChanged, this, [&] { seen.append(controller.blocking()); });
        QSignalSpy changes(&controller, &TunnelController::blockingChanged);
        for (const char *event : {R"({"event":"stage","stage":"disconnected","blocking":true})",
                                  R"({"event":"stage","stage":"disconnected","blocking":"yes"})",
                                  R"({"event":"stage","stage":"connected","blocking":true})",
                                  R"({"event":"stage","stage":"connected"})"})
            m_clients.first()->write(QByteArray(event) + '\n');
        QTRY_COMPARE(seen.size(), 4);
        QCOMPARE(seen, (QList<bool>{true, false, true, false}));
        QCOMPARE(changes.size(), 4);
    }

    void malformedMessagesAreReadSafely()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, error);
        QFETCH(bool, accepted);
        test::FakeClock clock;
        clock.setHeld(true);
        HelperTunnelController controller(m_server.fullServerName(), &clock);
        controller.setHelperAccount(PeerAccount::current()); // the stand-in runs as this test's user
        QSignalSpy stages(&controller, &TunnelController::stageChanged);
        test::await(controller.initialize(u"wg0"_qs, u"TIRVO VPN"_qs));
        QCOMPARE(stages.size(), 1);
        // Events that are no events of this client's: each is passed over.
        for (const char *event : {R"({"event":"stage","stage":5})", R"({"event":"stage","stage":"Connected"})",
                                  R"({"event":"stage","stage":"shutdown"})", R"({"event":["stage"]})",
                                  R"({"id":"1","ok":true})", R"([1,2])", "not json", R"({"event":"stage")"})
            m_clients.first()->write(QByteArray(event) + '\n');
        m_reply = reply;
        if (error.isEmpty()) {
            QCOMPARE(test::await(controller.start(u"203.0.113.1"_qs, u"[Interface]"_qs, u"id"_qs)), accepted);
        } else {
            const auto e = test::errorOf<TunnelError>(controller.start(u"203.0.113.1"_qs, u"[Interface]"_qs, u"id"_qs));
            QVERIFY(e);
            QCOMPARE(e->text(), error);
        }
        QCOMPARE(stages.size(), 1);
        // A stage event of the known set still counts after all that.
        m_clients.first()->write(R"({"event":"stage","stage":"connecting"})" "\n");
        QTRY_COMPARE(stages.size(), 2);
        QCOMPARE(stages.last().at(0).value<TunnelStage>(), TunnelStage::Connecting);
    }
};

QTEST_GUILESS_MAIN(TestHelperTunnelController)
#include "tst_helper_tunnel_controller.moc"
