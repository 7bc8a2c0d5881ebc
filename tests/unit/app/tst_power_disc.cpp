#include "app/painters/power_disc.h"

#include <QPainter>
#include <QtTest>

using tirvo::PowerDisc;

// The power button's face as painted: the disc's gradient runs from its top left to its
// bottom right, the shadow shows around it (lower than above) and fades out to nothing at
// `blur` beyond the disc's edge; the item is just large enough for all of it.
class TestPowerDisc : public QObject
{
    Q_OBJECT

private slots:
    void paintsTheFaceOverItsShadow()
    {
        PowerDisc disc;
        disc.setRadius(55);
        disc.setShadowBlur(18);
        disc.setShadowOffsetY(6);
        disc.setFrom(QColor(0xB8, 0xA0, 0xFF));
        disc.setTo(QColor(0x7B, 0x61, 0xFF));
        disc.setShadowColor(QColor(122, 97, 255, 115));
        QCOMPARE(QSizeF(disc.implicitWidth(), disc.implicitHeight()), QSizeF(146, 158));
        disc.setSize(QSizeF(146, 158));

        QImage picture(146, 158, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        disc.paint(&painter);
        painter.end();

        const QPoint centre(73, 79);
        const auto at = [&](int dx, int dy) { return picture.pixelColor(centre + QPoint(dx, dy)); };
        // Opaque inside, lighter towards the top left.
        QCOMPARE(at(0, 0).alpha(), 255);
        QVERIFY(at(-30, -30).lightness() > at(30, 30).lightness());
        QVERIFY(qAbs(at(-38, -38).red() - 0xB8) < 24);
        QVERIFY(qAbs(at(38, 38).red() - 0x7B) < 24);
        // The shadow around it: a translucent tint, stronger below than above, gone at the rim.
        const QColor below = at(0, 64), above = at(0, -64);
        QVERIFY2(below.alpha() > 0 && below.alpha() < 115, qPrintable(below.name(QColor::HexArgb)));
        QVERIFY(below.alpha() > above.alpha());
        QVERIFY(at(0, 78).alpha() < 8);     // a pixel inside the rim, nearly clear
        QCOMPARE(at(-60, -50).alpha(), 0);  // beyond the rim
        QCOMPARE(picture.pixelColor(0, 0).alpha(), 0);

        // A change of colour is a new picture; the same colour is none.
        QSignalSpy changed(&disc, &PowerDisc::shapeChanged);
        disc.setFrom(QColor(0xB8, 0xA0, 0xFF));
        QCOMPARE(changed.size(), 0);
        disc.setFrom(QColor(0x8B, 0x7A, 0xB8));
        QCOMPARE(changed.size(), 1);
    }
};

QTEST_MAIN(TestPowerDisc)
#include "tst_power_disc.moc"
