#include "app/painters/vpn_background.h"

#include <QtTest>

using tirvo::VpnBackground;

class TestVpnBackground : public QObject
{
    Q_OBJECT

private slots:
    void lines()
    {
        for (const QSizeF size : {QSizeF(400, 800), QSizeF(1200, 300)}) {
            const QList<QLineF> lines = VpnBackground::patternLines(size);
            QCOMPARE(lines.size(), 16);
            QCOMPARE(lines.first().p1(), QPointF(-192, 0));
            QCOMPARE(lines.last().p1(), QPointF(528, 0)); // whatever the width
            for (const QLineF &l : lines) {
                QCOMPARE(l.p2(), QPointF(l.p1().x() + 0.6 * size.height(), 0.45 * size.height()));
            }
        }
        for (const QLineF &l : VpnBackground::patternLines(QSizeF(400, 0)))
            QCOMPARE(l.length(), 0.0);
    }

    void glow()
    {
        const auto discs = VpnBackground::glowDiscs(QSizeF(400, 800));
        QCOMPARE(discs.size(), 4);
        const qreal radii[] = {80, 116, 152, 188};
        for (int k = 0; k < 4; ++k) {
            QCOMPARE(discs[k].centre, QPointF(200, 576));
            QCOMPARE(discs[k].radius, radii[k]);
        }
        QCOMPARE(VpnBackground::glowDiscs(QSizeF(400, 0)).first().centre, QPointF(200, 0));
    }
};

QTEST_GUILESS_MAIN(TestVpnBackground)
#include "tst_vpn_background.moc"
