#include "tunneld/tunnel_daemon.h"

#include <QtTest>

using tirvo::TunnelStage;
using tirvo::tunneld::TunnelDaemon;

Q_DECLARE_METATYPE(std::optional<TunnelStage>)

class TestTunnelStages : public QObject
{
    Q_OBJECT

private slots:
    void afterPoll_data()
    {
        QTest::addColumn<TunnelStage>("current");
        QTest::addColumn<qint64>("secondsSinceHandshake"); // -1: no handshake yet
        QTest::addColumn<std::optional<TunnelStage>>("next");
        const std::optional<TunnelStage> stays;
        QTest::newRow("no handshake yet") << TunnelStage::Connecting << qint64(-1) << stays;
        QTest::newRow("first handshake") << TunnelStage::Connecting << qint64(0) << std::optional(TunnelStage::Connected);
        QTest::newRow("fresh while connected") << TunnelStage::Connected << qint64(120) << stays;
        QTest::newRow("three minutes is not yet stale") << TunnelStage::Connected << qint64(180) << stays;
        QTest::newRow("stale") << TunnelStage::Connected << qint64(181) << std::optional(TunnelStage::Reconnect);
        QTest::newRow("still stale") << TunnelStage::Reconnect << qint64(400) << stays;
        QTest::newRow("a new handshake heals it") << TunnelStage::Reconnect << qint64(2) << std::optional(TunnelStage::Connected);
        QTest::newRow("adopted tunnel with an old handshake") << TunnelStage::Connecting << qint64(600) << stays;
    }

    void afterPoll()
    {
        QFETCH(TunnelStage, current);
        QFETCH(qint64, secondsSinceHandshake);
        QFETCH(std::optional<TunnelStage>, next);
        const qint64 now = 1'800'000'000;
        const qint64 handshake = secondsSinceHandshake < 0 ? 0 : now - secondsSinceHandshake;
        QCOMPARE(TunnelDaemon::stageAfterPoll(current, now, handshake), next);
    }

    // A handshake is noticed within 10 ms of its arrival while the first one is awaited.
    void pollDelay()
    {
        QCOMPARE(TunnelDaemon::pollDelayMs(TunnelStage::Connecting, 0), 10);
        QCOMPARE(TunnelDaemon::pollDelayMs(TunnelStage::Connecting, 9999), 10);
        QCOMPARE(TunnelDaemon::pollDelayMs(TunnelStage::Connecting, 10000), 100);
        QCOMPARE(TunnelDaemon::pollDelayMs(TunnelStage::Connected, 0), 500);
        QCOMPARE(TunnelDaemon::pollDelayMs(TunnelStage::Reconnect, 0), 500);
    }
};

QTEST_GUILESS_MAIN(TestTunnelStages)
#include "tst_tunnel_stages.moc"
