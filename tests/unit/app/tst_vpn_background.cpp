/*
 * Checks the background's geometry as plain numbers first, then that its two ways of drawing
 * agree. patternLines() and glowDiscs() are tested for fixed sizes, and the mesh test relies on
 * them to know where lines and disc edges lie. That test paints the item into an image, works out
 * the colour the mesh's triangles give at the same pixel centres, and compares the two channel by
 * channel. No scene graph is rendered, since sample() does the interpolation itself.
 */
#include "app/painters/vpn_background.h"

#include <QPainter>
#include <QtTest>

#include <cmath>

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
                // Both the run and the drop of a line depend on the height alone: at a height of
                // 800 each line goes 480 to the right and 360 down, at 300 it goes 180 and 135.
                QCOMPARE(l.p2(), QPointF(l.p1().x() + 0.6 * size.height(), 0.45 * size.height()));
            }
        }
        // With no height the lines shrink to points but stay in the list.
        for (const QLineF &l : VpnBackground::patternLines(QSizeF(400, 0)))
            QCOMPARE(l.length(), 0.0);
    }

    void glow()
    {
        const auto discs = VpnBackground::glowDiscs(QSizeF(400, 800));
        QCOMPARE(discs.size(), 4);
        const qreal radii[] = {80, 116, 152, 188};
        for (int k = 0; k < 4; ++k) {
            // Half the width and 0.72 of the height: 400 / 2 = 200 and 0.72 * 800 = 576. The radii
            // grow in steps of 36.
            QCOMPARE(discs[k].centre, QPointF(200, 576));
            QCOMPARE(discs[k].radius, radii[k]);
        }
        QCOMPARE(VpnBackground::glowDiscs(QSizeF(400, 0)).first().centre, QPointF(200, 0));
    }

    // The triangles drawn on a hardware scene graph show the painted picture: sampled on a
    // grid, every pixel away from a disc's soft edge is within 3 of 255 per channel (11 on a
    // line, which the triangles leave to the line list and adds 4 % white at the most).
    void meshShowsThePainting()
    {
        for (const QSize size : {QSize(420, 780), QSize(320, 480)}) {
            VpnBackground item;
            item.setSize(size);
            QImage painted(size, QImage::Format_ARGB32_Premultiplied);
            QPainter painter(&painted);
            item.paint(&painter);
            painter.end();

            const VpnBackground::Mesh mesh = VpnBackground::mesh(size);
            QCOMPARE(mesh.gradient.size() % 3, 0);
            QCOMPARE(mesh.glow.size() % 3, 0);
            // The lines as a line list: the pattern's own ends, 4 % white.
            const auto lines = VpnBackground::patternLines(size);
            QCOMPARE(mesh.lines.size(), 2 * lines.size());
            for (qsizetype i = 0; i < lines.size(); ++i) {
                QCOMPARE(QPointF(mesh.lines[2 * i].x, mesh.lines[2 * i].y), lines[i].p1());
                QCOMPARE(QPointF(mesh.lines[2 * i + 1].x, mesh.lines[2 * i + 1].y), lines[i].p2());
                // 4 % of 255 is 10.2, stored as 10. The colour is premultiplied, so white at this
                // strength has 10 in its red channel too.
                QCOMPARE(mesh.lines[2 * i].a, uchar(10));
                QCOMPARE(mesh.lines[2 * i].r, uchar(10));
            }
            const auto discs = VpnBackground::glowDiscs(size);
            int compared = 0;
            for (int y = 1; y < size.height(); y += 7) {
                for (int x = 1; x < size.width(); x += 5) {
                    const QPointF centre(x + 0.5, y + 0.5);
                    bool nearEdge = false;
                    for (const auto &disc : discs)
                        nearEdge |= std::abs(QLineF(disc.centre, centre).length() - disc.radius) < 1.5;
                    if (nearEdge)
                        continue;
                    std::array<double, 4> under{};
                    // The glow is asked first, and where it covers the point its colour alone is
                    // compared with the painting. Its triangles must therefore carry the finished
                    // colour, with the gradient beneath already mixed in.
                    QVERIFY2(sample(mesh.glow, centre, under) || sample(mesh.gradient, centre, under),
                             qPrintable(QStringLiteral("(%1, %2) is not covered").arg(x).arg(y)));
                    const QColor got = QColor::fromRgba(painted.pixel(x, y));
                    const double want[3] = {under[0], under[1], under[2]};
                    const int channels[3] = {got.red(), got.green(), got.blue()};
                    bool onLine = false;
                    for (const QLineF &l : lines) {
                        const QPointF u = l.unitVector().p2() - l.p1();
                        const QPointF v = centre - l.p1();
                        // The cross product with a unit direction is the distance from the line in
                        // pixels. It measures to the endless line, so pixels beyond a line's ends
                        // get the wider tolerance as well.
                        onLine |= std::abs(u.x() * v.y() - u.y() * v.x()) < 1.5;
                    }
                    for (int c = 0; c < 3; ++c) {
                        QVERIFY2(std::abs(channels[c] - want[c]) <= (onLine ? 11 : 3),
                                 qPrintable(QStringLiteral("(%1, %2) channel %3: painted %4, triangles %5")
                                                .arg(x).arg(y).arg(c).arg(channels[c]).arg(want[c])));
                    }
                    ++compared;
                }
            }
            // Guards against a test that skips nearly everything: the smaller size has 64 * 69 =
            // 4416 grid points, of which the disc edges may take out fewer than 1416.
            QVERIFY(compared > 3000);
        }
    }

private:
    // The colour (premultiplied, 0–255) that a list of triangles gives the point `p`, as a
    // rasteriser interpolates it; false when no triangle holds the point.
    static bool sample(const QList<QSGGeometry::ColoredPoint2D> &triangles, QPointF p, std::array<double, 4> &out)
    {
        for (qsizetype i = 0; i + 2 < triangles.size(); i += 3) {
            const auto &a = triangles[i], &b = triangles[i + 1], &c = triangles[i + 2];
            // Twice the signed area of the triangle, by which the weights are divided, so either
            // winding works; a triangle with no area is skipped. For corners (0,0), (4,0), (0,4)
            // and the point (1,1), d is 16 and the weights are 0.5, 0.25 and 0.25.
            const double d = (b.y - c.y) * (a.x - c.x) + (c.x - b.x) * (a.y - c.y);
            if (std::abs(d) < 1e-9)
                continue;
            const double l1 = ((b.y - c.y) * (p.x() - c.x) + (c.x - b.x) * (p.y() - c.y)) / d;
            const double l2 = ((c.y - a.y) * (p.x() - c.x) + (a.x - c.x) * (p.y() - c.y)) / d;
            const double l3 = 1 - l1 - l2;
            // A weight of exactly 0 still counts as inside, so a point on the edge shared by two
            // triangles is not reported as uncovered.
            if (l1 < 0 || l2 < 0 || l3 < 0)
                continue;
            const std::array<double, 4> colour{l1 * a.r + l2 * b.r + l3 * c.r, l1 * a.g + l2 * b.g + l3 * c.g,
                                               l1 * a.b + l2 * b.b + l3 * c.b, (l1 * a.a + l2 * b.a + l3 * c.a) / 255};
            out = colour; // triangles of one list do not overlap but at their shared edges
            return true;
        }
        return false;
    }
};

QTEST_MAIN(TestVpnBackground)
#include "tst_vpn_background.moc"
