// The latency probe's part that asks the tunnel helper, against a stand-in helper served by
// the test: it tells nothing to a process that does not run as the helper's account, not
// even the addresses the user measures.
#include "fixtures/guarded_test.h"
#include "fixtures/task_helpers.h"
#include "fixtures/test_printers.h"
#include "platform/icmp_latency_probe.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace tirvo;

class TestIcmpLatencyProbe : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QLocalServer m_server;
    QByteArray m_received;
    int m_connections = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(m_server.listen(m_dir.filePath(u"helper.sock"_qs)));
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *client = m_server.nextPendingConnection()) {
                ++m_connections;
                connect(client, &QLocalSocket::readyRead, this, [this, client] {
                    while (client->canReadLine()) {
                        m_received += client->readLine();
                        client->write(R"({"id":1,"ok":true,"roundTrips":[12.5]})" "\n");
                    }
                });
            }
        });
    }

    void asksOnlyTheHelper()
    {
        IcmpLatencyProbe probe(m_server.fullServerName());
        probe.setHelperAccount(PeerAccount::none());
        QVERIFY(test::errorOf<LatencyProbe::Unavailable>(probe.askHelper({QHostAddress(u"192.0.2.7"_qs)})));
        QTRY_COMPARE(m_connections, 1);
        QCOMPARE(m_received, QByteArray());

        IcmpLatencyProbe trusting(m_server.fullServerName());
        trusting.setHelperAccount(PeerAccount::current());
        const auto figures = test::await(trusting.askHelper({QHostAddress(u"192.0.2.7"_qs)}));
        QCOMPARE(figures, QList<std::optional<double>>{12.5});
        QVERIFY(m_received.contains("192.0.2.7"));
    }
};

TIRVO_GUARDED_TEST_MAIN(TestIcmpLatencyProbe)
#include "tst_icmp_latency_probe.moc"
