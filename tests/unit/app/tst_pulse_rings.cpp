#include "app/painters/pulse_rings.h"
#include "app/server_load.h"

#include <QSignalSpy>
#include <QtTest>

using namespace tirvo;

class TestPulseRings : public QObject
{
    Q_OBJECT

private slots:
    // At clock value 0.9 the rings have phases 0.9, 0.23 and 0.56.
    void geometryAtNinetyPercent()
    {
        const auto rings = PulseRings::ringsAt(0.9);
        const double phases[] = {0.9, 0.23, 0.56};
        const double radii[] = {118, 71.1, 94.2};
        const double opacities[] = {0.06, 0.462, 0.264};
        for (int i = 0; i < 3; ++i) {
            QVERIFY(qAbs(rings[i].phase - phases[i]) < 1e-9);
            QVERIFY(qAbs(rings[i].radius - radii[i]) < 1e-9);
            QVERIFY(qAbs(rings[i].opacity - opacities[i]) < 1e-9);
        }
        // At 0.0 the first ring sits on the button's edge at full strength.
        QCOMPARE(PulseRings::ringsAt(0)[0].radius, 55.0);
        QCOMPARE(PulseRings::ringsAt(0)[0].opacity, 0.6);
    }

    // The drawn strokes: each ring a closed band round the centre, at full strength (its
    // opacity, premultiplied) across its middle and fading to nothing a pixel out on both
    // sides, carrying as much colour as a stroke of 1.5 px.
    void strokesAsDrawn()
    {
        const auto rings = PulseRings::ringsAt(0.9);
        const QPointF centre(128, 128);
        const QColor colour(0xB7, 0x94, 0xF6);
        std::vector<QSGGeometry::ColoredPoint2D> points(PulseRings::ringVertexCount());
        PulseRings::ringVertices(rings, centre, colour, points.data());
        const int perRing = (PulseRings::kSegments + 1) * 4;
        for (int i = 0; i < 3; ++i) {
            const auto *ring = points.data() + i * perRing;
            for (int step = 0; step <= PulseRings::kSegments; step += 7) {
                const auto *corners = ring + step * 4;
                qreal radius[4];
                for (int k = 0; k < 4; ++k)
                    radius[k] = QLineF(centre, QPointF(corners[k].x, corners[k].y)).length();
                QVERIFY(radius[0] < radius[1] && radius[1] < radius[2] && radius[2] < radius[3]);
                QVERIFY(qAbs((radius[1] + radius[2]) / 2 - rings[i].radius) < 1e-3);
                const qreal ink = (radius[2] - radius[1]) + (radius[1] - radius[0]) / 2 + (radius[3] - radius[2]) / 2;
                QVERIFY(qAbs(ink - 1.5) < 1e-3);
                QCOMPARE(corners[0].a, uchar(0));
                QCOMPARE(corners[3].a, uchar(0));
                QCOMPARE(corners[1].a, uchar(qRound(rings[i].opacity * 255)));
                QCOMPARE(corners[1].r, uchar(qRound(colour.redF() * rings[i].opacity * 255)));
            }
            // Closed: the last step lands on the first.
            const auto *last = ring + PulseRings::kSegments * 4;
            QVERIFY(qAbs(last[1].x - ring[1].x) < 1e-3 && qAbs(last[1].y - ring[1].y) < 1e-3);
        }
    }

    // The clock is the item's own: stopping puts it back at 0, pausing holds the value,
    // and the rings change only with the progress.
    void clockRunsPausesAndResets()
    {
        PulseRings rings;
        QSignalSpy changed(&rings, &PulseRings::progressChanged);
        rings.setRunning(true);
        QTRY_VERIFY(rings.progress() > 0.05);
        rings.setPaused(true);
        const qreal held = rings.progress();
        QTest::qWait(150);
        QCOMPARE(rings.progress(), held);
        rings.setPaused(false);
        QTRY_VERIFY(rings.progress() != held);
        rings.setRunning(false);
        QCOMPARE(rings.progress(), 0.0);
        const qsizetype after = changed.size();
        QTest::qWait(100);
        QCOMPARE(changed.size(), after); // stopped: nothing more to draw
        rings.setProgress(0.0);
        QCOMPARE(changed.size(), after); // the same value does not redraw
    }

    void serverLoad_data()
    {
        QTest::addColumn<qint64>("peers");
        QTest::addColumn<bool>("online");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QColor>("icon");
        const QColor grey(0xFF, 0xFF, 0xFF, 0x3D);
        QTest::newRow("0") << qint64(0) << true << u"Бага"_qs << QColor(u"#4CAF50"_qs);
        QTest::newRow("50") << qint64(50) << true << u"Бага"_qs << QColor(u"#4CAF50"_qs);
        QTest::newRow("51") << qint64(51) << true << u"Дунд"_qs << QColor(u"#FFA726"_qs);
        QTest::newRow("100") << qint64(100) << true << u"Дунд"_qs << QColor(u"#FFA726"_qs);
        QTest::newRow("101") << qint64(101) << true << u"Их"_qs << QColor(u"#EF5350"_qs);
        QTest::newRow("offline 120") << qint64(120) << false << u"Их"_qs << grey;
        QTest::newRow("offline 10") << qint64(10) << false << u"Бага"_qs << grey;
    }

    void serverLoad()
    {
        QFETCH(qint64, peers);
        QFETCH(bool, online);
        QFETCH(QString, label);
        QFETCH(QColor, icon);
        const ServerLoad load = ServerLoad::of(peers, online);
        QCOMPARE(load.label, label);
        QCOMPARE(load.iconColor, icon);
    }
};

QTEST_MAIN(TestPulseRings)
#include "tst_pulse_rings.moc"
