// The helper's client against a stand-in helper on a local socket: an answer arrives in
// time, or the request gives up after ten seconds (virtual time) with a clear message.
#include "fixtures/fake_clock.h"
#include "fixtures/task_helpers.h"
#include "platform/helper_tunnel_controller.h"

#include <nlohmann/json.hpp>

#include <QLocalServer>
#include <QLocalSocket>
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

private slots:
    void init()
    {
        m_server.close();
        QVERIFY(m_server.listen(m_dir.filePath(u"helper.sock"_qs)));
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *client = m_server.nextPendingConnection()) {
                m_clients.append(client);
                client->write(R"({"event":"stage","stage":"disconnected"})" "\n");
                connect(client, &QLocalSocket::readyRead, this, [this, client] {
                    while (client->canReadLine()) {
                        const auto request = nlohmann::json::parse(client->readLine().toStdString());
                        if (m_answers) {
                            nlohmann::json reply{{"id", request["id"]}, {"ok", true}, {"stage", "disconnected"}};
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
};

QTEST_GUILESS_MAIN(TestHelperTunnelController)
#include "tst_helper_tunnel_controller.moc"
