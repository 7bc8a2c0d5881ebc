// The helper's client against a stand-in helper on a local socket: an answer arrives in
// time, or the request gives up after ten seconds (virtual time) with a clear message; a
// helper that goes away is reported and found again.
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

private slots:
    void init()
    {
        m_server.close();
        m_server.disconnect(this);
        m_clients.clear();
        m_stage = "disconnected";
        m_answers = true;
        QVERIFY(m_server.listen(m_dir.filePath(u"helper.sock"_qs)));
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *client = m_server.nextPendingConnection()) {
                m_clients.append(client);
                const nlohmann::json greeting{{"event", "stage"}, {"stage", m_stage}};
                client->write(QByteArray::fromStdString(greeting.dump()) + '\n');
                connect(client, &QLocalSocket::readyRead, this, [this, client] {
                    while (client->canReadLine()) {
                        const auto request = nlohmann::json::parse(client->readLine().toStdString());
                        if (m_answers) {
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
        const auto e = test::errorOf<TunnelError>(controller.initialize(u"wg0"_qs, u"TIRVO VPN"_qs));
        QVERIFY(e);
        QCOMPARE(e->text(), u"VPN үйлчилгээ хариу өгсөнгүй. Дахин оролдоно уу."_qs);
        QCOMPARE(clock.waits(), QList<std::chrono::milliseconds>{std::chrono::seconds(10)});
    }

    // The helper goes away (killed, restarted by its service manager): a tunnel the window
    // showed is reported down with a message, and the helper is asked again until it is
    // back, when its own report of the tunnel counts. Without a tunnel there is nothing to say.
    void lostHelperIsReportedAndFoundAgain_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<bool>("reported");
        QTest::newRow("tunnel up") << u"connected"_qs << true;
        QTest::newRow("on the way up") << u"connecting"_qs << true;
        QTest::newRow("no tunnel") << u"disconnected"_qs << false;
    }

    void lostHelperIsReportedAndFoundAgain()
    {
        QFETCH(QString, stage);
        QFETCH(bool, reported);
        m_stage = stage.toStdString();
        SystemClock clock;
        HelperTunnelController controller(m_server.fullServerName(), &clock);
        QSignalSpy stages(&controller, &TunnelController::stageChanged);
        QSignalSpy lost(&controller, &TunnelController::controllerLost);
        test::await(controller.initialize(u"wg0"_qs, u"TIRVO VPN"_qs));
        const TunnelStage before = *tunnelStageFromName(stage);
        QCOMPARE(stages.size(), 1);
        QCOMPARE(stages.takeFirst().at(0).value<TunnelStage>(), before);

        QCOMPARE(m_clients.size(), 1);
        m_clients.first()->abort();
        if (reported) {
            QTRY_COMPARE(lost.size(), 1);
            QCOMPARE(lost.first().at(0).toString(), u"VPN үйлчилгээтэй холболт тасарлаа."_qs);
            QCOMPARE(stages.size(), 1);
            QCOMPARE(stages.takeFirst().at(0).value<TunnelStage>(), TunnelStage::Disconnected);
        }

        // Back within about a second; its greeting tells the stage again.
        QTRY_COMPARE_WITH_TIMEOUT(m_clients.size(), 2, 5000);
        QTRY_VERIFY(!stages.isEmpty());
        QCOMPARE(stages.last().at(0).value<TunnelStage>(), before);
        QCOMPARE(lost.size(), reported ? 1 : 0);
        test::await(controller.stop()); // and it is asked again
    }
};

QTEST_GUILESS_MAIN(TestHelperTunnelController)
#include "tst_helper_tunnel_controller.moc"
