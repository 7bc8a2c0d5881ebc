/*
 * Calls the tunnel daemon's decision functions with plain values, no tunnel needed, and compares
 * their answers. Covered are which JSON requests get refused, which stage follows a poll, how long
 * to wait before the next poll or renewal, and how stages are spelled between helper and client.
 * Where a `_data` slot exists, Qt Test runs it first and then calls the slot of the same name once
 * per row, with QFETCH picking the row's columns by name. Times are passed in as arguments, so
 * nothing here waits or depends on the clock.
 */
#include "fixtures/test_printers.h"
#include "protocol/helper_protocol.h"
#include "tunneld/core/tunnel_daemon.h"

#include <QMetaEnum>
#include <QtTest>

using tirvo::TunnelStage;
using tirvo::tunneld::TunnelDaemon;
using tirvo::tunneld::TunnelWatch;

// Lets Qt's meta-type system hold the optional, which a test table needs to store it as a column
// and QFETCH to read it back.
Q_DECLARE_METATYPE(std::optional<TunnelStage>)

class TestTunnelStages : public QObject
{
    Q_OBJECT

private slots:
    // A switch whose absence means less protection is a JSON boolean or absent; anything else
    // refuses the request, where reading it as "absent" would fail open.
    void mistypedSwitchesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("refusal"); // empty: goes ahead
        const QString noKillSwitch = u"killSwitch must be true or false"_qs;
        const QString noKeepBlocking = u"keepBlocking must be true or false"_qs;
        // Left without its closing brace on purpose: each row appends the switch, or nothing, and
        // then closes the object.
        const QByteArray start = R"({"id":1,"op":"start","config":"[Interface]")";
        QTest::newRow("start: true") << start + R"(,"killSwitch":true})" << QString();
        QTest::newRow("start: false") << start + R"(,"killSwitch":false})" << QString();
        QTest::newRow("start: left out") << start + "}" << QString();
        // Each entry is raw JSON text, so "1" is a number while R"("true")" is a string. The null
        // row matters most: the key is present, so it is refused, unlike the row that leaves the
        // key out.
        for (const char *mistyped : {R"("true")", "1", "0", R"("yes")", "{}", "[true]", "null"})
            QTest::addRow("start: %s", mistyped) << start + R"(,"killSwitch":)" + mistyped + "}" << noKillSwitch;
        // The switch is well typed here, so the missing configuration is the only ground for
        // refusal.
        QTest::newRow("start: no configuration") << QByteArray(R"({"id":1,"op":"start","killSwitch":true})")
                                                 << u"start needs a configuration"_qs;
        const QByteArray stop = R"({"id":1,"op":"stop")";
        QTest::newRow("stop: true") << stop + R"(,"keepBlocking":true})" << QString();
        QTest::newRow("stop: left out") << stop + "}" << QString();
        for (const char *mistyped : {R"("true")", "1", "[]", "null"})
            QTest::addRow("stop: %s", mistyped) << stop + R"(,"keepBlocking":)" + mistyped + "}" << noKeepBlocking;
        // killSwitch belongs to start alone; in another request even a string under that name is
        // no ground for refusal.
        QTest::newRow("other requests: no switches") << QByteArray(R"({"id":1,"op":"initialize","killSwitch":"x"})")
                                                     << QString();
    }

    void mistypedSwitchesAreRefused()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, refusal);
        // No refusal becomes a null QString, which compares equal to the empty text in the table.
        const auto why = tirvo::tunneld::TunnelDaemon::refusal(nlohmann::json::parse(request.toStdString()));
        QCOMPARE(why ? QString::fromStdString(*why) : QString(), refusal);
    }

    void afterPoll_data()
    {
        QTest::addColumn<TunnelStage>("current");
        QTest::addColumn<qint64>("secondsSinceHandshake"); // -1: no handshake yet
        QTest::addColumn<std::optional<TunnelStage>>("next");
        // An empty optional means the poll changes nothing, as distinct from naming the current
        // stage again.
        const std::optional<TunnelStage> stays;
        QTest::newRow("no handshake yet") << TunnelStage::Connecting << qint64(-1) << stays;
        QTest::newRow("first handshake") << TunnelStage::Connecting << qint64(0) << std::optional(TunnelStage::Connected);
        QTest::newRow("fresh while connected") << TunnelStage::Connected << qint64(120) << stays;
        // The limit is exclusive: at 180 s the stage stays, and 181 s is the first age that leads
        // to Reconnect.
        QTest::newRow("three minutes is not yet stale") << TunnelStage::Connected << qint64(180) << stays;
        QTest::newRow("stale") << TunnelStage::Connected << qint64(181) << std::optional(TunnelStage::Reconnect);
        QTest::newRow("still stale") << TunnelStage::Reconnect << qint64(400) << stays;
        QTest::newRow("a new handshake heals it") << TunnelStage::Reconnect << qint64(2) << std::optional(TunnelStage::Connected);
        // An old handshake does not count as the first one: Connecting goes neither to Connected
        // nor to Reconnect, but goes on waiting for a fresh one.
        QTest::newRow("adopted tunnel with an old handshake") << TunnelStage::Connecting << qint64(600) << stays;
    }

    void afterPoll()
    {
        QFETCH(TunnelStage, current);
        QFETCH(qint64, secondsSinceHandshake);
        QFETCH(std::optional<TunnelStage>, next);
        const qint64 now = 1'800'000'000;
        // Zero stands for "no handshake", so -1 maps to 0 and not to a moment one second ahead of
        // now. An age of 181 gives 1'799'999'819.
        const qint64 handshake = secondsSinceHandshake < 0 ? 0 : now - secondsSinceHandshake;
        QCOMPARE(TunnelWatch::stageAfterPoll(current, now, handshake), next);
    }

    // Tests shorten the limit; the rule stays the same.
    void shortenedLimit()
    {
        const qint64 now = 1'800'000'000;
        // The fourth argument replaces the 180 s limit, with the same exclusive edge: an age of 5
        // stays, 6 reconnects.
        QCOMPARE(TunnelWatch::stageAfterPoll(TunnelStage::Connected, now, now - 5, 5), std::nullopt);
        QCOMPARE(TunnelWatch::stageAfterPoll(TunnelStage::Connected, now, now - 6, 5),
                 std::optional(TunnelStage::Reconnect));
    }

    // A fresh session is asked for again soon while its handshake is awaited, then less often.
    void renewBackOff()
    {
        // The wait doubles with each attempt, counted from 1, until the cap: the fifth would be
        // 16000 and is held at 15000. Attempt 40 checks that the cap also holds where plain
        // doubling would long have left 32 bits.
        QCOMPARE(TunnelWatch::renewAfterMs(1), 1000);
        QCOMPARE(TunnelWatch::renewAfterMs(2), 2000);
        QCOMPARE(TunnelWatch::renewAfterMs(4), 8000);
        QCOMPARE(TunnelWatch::renewAfterMs(5), 15000);
        QCOMPARE(TunnelWatch::renewAfterMs(40), 15000);
    }

    // A handshake is noticed within 10 ms of its arrival while the first one is awaited.
    void pollDelay()
    {
        QCOMPARE(TunnelWatch::pollDelayMs(TunnelStage::Connecting, 0), 10);
        QCOMPARE(TunnelWatch::pollDelayMs(TunnelStage::Connecting, 9999), 10);
        // The quick polling ends exactly at 10000; from there Connecting is polled every 100 ms.
        QCOMPARE(TunnelWatch::pollDelayMs(TunnelStage::Connecting, 10000), 100);
        QCOMPARE(TunnelWatch::pollDelayMs(TunnelStage::Connected, 0), 500);
        QCOMPARE(TunnelWatch::pollDelayMs(TunnelStage::Reconnect, 0), 500);
    }

    // The client reads and the helper writes stages through one table. Every stage is in it
    // once, under the name clients and helpers of earlier versions already speak (the enum's
    // key in lower camel case), and that name reads back as the same stage.
    void stageNames()
    {
        const QMetaEnum stages = QMetaEnum::fromType<TunnelStage>();
        // Equal counts rule out extra entries in the table; the loop then rules out missing ones.
        QCOMPARE(qsizetype(std::size(tirvo::protocol::kStageNames)), qsizetype(stages.keyCount()));
        QSet<QString> names;
        for (int i = 0; i < stages.keyCount(); ++i) {
            const auto stage = TunnelStage(stages.value(i));
            QString spoken = QString::fromLatin1(stages.key(i));
            spoken[0] = spoken[0].toLower();
            QCOMPARE(tirvo::tunnelStageName(stage), spoken);
            QCOMPARE(tirvo::tunnelStageFromName(spoken), std::optional(stage));
            names.insert(spoken);
        }
        QCOMPARE(names.size(), stages.keyCount());
        // Takes the enum's values to run from 0 without gaps, so that the key count is the first
        // value with no key. Such a stage has an empty name.
        QVERIFY(tirvo::tunnelStageName(TunnelStage(stages.keyCount())).isEmpty());
    }

    // Whatever else a helper's line holds is no stage.
    void notStageNames_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("the enum's own key") << u"Connected"_qs;
        QTest::newRow("shouted") << u"CONNECTED"_qs;
        QTest::newRow("a blank after it") << u"connected "_qs;
        // The QChar(0) is part of the string, so the lookup has to compare whole lengths; a
        // comparison that ends at the NUL would take this for "connected".
        QTest::newRow("cut short by a NUL") << u"connected"_qs + QChar(0) + u"x"_qs;
        QTest::newRow("scoped") << u"tirvo::connected"_qs;
        QTest::newRow("a prefix of a name") << u"connect"_qs;
        QTest::newRow("snake case") << u"waiting_connection"_qs;
    }

    void notStageNames()
    {
        QFETCH(QString, text);
        QCOMPARE(tirvo::tunnelStageFromName(text), std::optional<TunnelStage>());
    }
};

// Runs the slots under a QCoreApplication, without a GUI. The .moc include below is needed because
// the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestTunnelStages)
#include "tst_tunnel_stages.moc"
