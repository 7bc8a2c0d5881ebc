#include "app/painters/vpn_background.h"
#include "app/painters/scene_graph_support.h"

#include <QLinearGradient>
#include <QPainter>
#include <QSGGeometryNode>
#include <QSGVertexColorMaterial>

#include <cmath>
#include <numbers>

namespace tirvo {

namespace {

const QColor kTop(0x2A, 0x1B, 0x5E);
const QColor kBottom(0x0B, 0x12, 0x28);
const QColor kGlow(0x7B, 0x61, 0xFF);
constexpr qreal kGlowAlpha = 0.08;
constexpr qreal kLineAlpha = 0.04;
// A polygon of 64 sides strays at most a quarter pixel from the largest disc's edge, which
// shows 8 % of the glow's colour anyway. Every triangle fewer and wider is cheaper for a
// software rasteriser, which draws this whole window for each frame of the rings.
constexpr int kCircleSegments = 64;

struct Rgb
{
    qreal r, g, b;
};

Rgb mix(Rgb a, Rgb b, qreal t)
{
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

Rgb rgb(const QColor &c)
{
    return {c.redF(), c.greenF(), c.blueF()};
}

QSGGeometry::ColoredPoint2D vertex(QPointF at, Rgb c, qreal alpha = 1.0)
{
    // Premultiplied, as the vertex-colour material expects.
    QSGGeometry::ColoredPoint2D v;
    v.set(float(at.x()), float(at.y()), painters::channelByte(c.r * alpha),
          painters::channelByte(c.g * alpha), painters::channelByte(c.b * alpha), painters::channelByte(alpha));
    return v;
}

// The backdrop's colour at height y under `layers` glow discs: the gradient is linear in y and
// blending is linear in the colour under it, so this is exact anywhere inside a triangle whose
// corners carry it.
Rgb colourAt(qreal y, qreal height, int layers)
{
    const Rgb base = mix(rgb(kTop), rgb(kBottom), height > 0 ? y / height : 0);
    const qreal kept = std::pow(1 - kGlowAlpha, layers);
    return mix(rgb(kGlow), base, kept);
}

QSGGeometryNode *meshNode(const QList<QSGGeometry::ColoredPoint2D> &points, bool opaque,
                          QSGGeometry::DrawingMode mode = QSGGeometry::DrawTriangles)
{
    auto *node = new QSGGeometryNode;
    auto *geometry = new QSGGeometry(QSGGeometry::defaultAttributes_ColoredPoint2D(), int(points.size()));
    geometry->setDrawingMode(mode);
    if (mode == QSGGeometry::DrawLines)
        geometry->setLineWidth(1);
    std::copy(points.begin(), points.end(), geometry->vertexDataAsColoredPoint2D());
    node->setGeometry(geometry);
    node->setFlag(QSGNode::OwnsGeometry);
    auto *material = new QSGVertexColorMaterial;
    // Opaque triangles go to the renderer's front-to-back pass: what they cover is not drawn.
    material->setFlag(QSGMaterial::Blending, !opaque);
    node->setMaterial(material);
    node->setFlag(QSGNode::OwnsMaterial);
    return node;
}

} // namespace

VpnBackground::VpnBackground(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    setOpaquePainting(true);
    // The lines and the discs may reach past the item's edges.
    setClip(true);
}

QList<QLineF> VpnBackground::patternLines(QSizeF size)
{
    const qreal h = size.height();
    QList<QLineF> lines;
    for (int i = -4; i <= 11; ++i)
        lines.append(QLineF(48.0 * i, 0, 48.0 * i + 0.6 * h, 0.45 * h));
    return lines;
}

QList<VpnBackground::Disc> VpnBackground::glowDiscs(QSizeF size)
{
    const QPointF centre(0.5 * size.width(), 0.72 * size.height());
    QList<Disc> discs;
    for (int k = 0; k < 4; ++k)
        discs.append(Disc{centre, 80.0 + 36.0 * k});
    return discs;
}

void VpnBackground::paint(QPainter *painter)
{
    const QSizeF area = size();
    QLinearGradient gradient(0, 0, 0, area.height());
    gradient.setColorAt(0, kTop);
    gradient.setColorAt(1, kBottom);
    painter->fillRect(QRectF(QPointF(0, 0), area), gradient);

    painter->setRenderHint(QPainter::Antialiasing);
    QColor line(Qt::white);
    line.setAlphaF(float(kLineAlpha));
    painter->setPen(QPen(line, 1.0));
    painter->drawLines(patternLines(area));

    QColor glow(kGlow);
    glow.setAlphaF(float(kGlowAlpha));
    painter->setPen(Qt::NoPen);
    painter->setBrush(glow);
    for (const Disc &disc : glowDiscs(area))
        painter->drawEllipse(disc.centre, disc.radius, disc.radius);
}

VpnBackground::Mesh VpnBackground::mesh(QSizeF size)
{
    Mesh out;
    const qreal w = size.width();
    const qreal h = size.height();
    const auto at = [h](QPointF p, int layers) { return vertex(p, colourAt(p.y(), h, layers)); };

    const QPointF corners[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    for (int i : {0, 1, 2, 0, 2, 3})
        out.gradient.append(at(corners[i], 0));

    // The discs are concentric: inside the smallest all four lie on top of each other, then
    // three, two, one. Each band is drawn once with its own colour.
    const QList<Disc> discs = glowDiscs(size);
    const auto around = [](const Disc &disc, int step) {
        const qreal angle = 2 * std::numbers::pi * step / kCircleSegments;
        return disc.centre + QPointF(std::cos(angle), std::sin(angle)) * disc.radius;
    };
    // The smallest disc as a strip across it, from one side to the other: wide triangles
    // rather than a fan of slivers from the centre.
    const int layers = int(discs.size());
    const int half = kCircleSegments / 2;
    for (int step = 0; step < half; ++step) {
        // Upper arc from angle 0 towards 180°, lower arc mirrored.
        const QPointF a = around(discs[0], step), b = around(discs[0], step + 1);
        const QPointF c = around(discs[0], kCircleSegments - step), d = around(discs[0], kCircleSegments - step - 1);
        for (const QPointF &p : {a, b, d, a, d, c})
            out.glow.append(at(p, layers));
    }
    for (int step = 0; step < kCircleSegments; ++step) {
        for (int k = 1; k < discs.size(); ++k) {
            const int band = layers - k;
            const QPointF a = around(discs[k - 1], step), b = around(discs[k - 1], step + 1);
            const QPointF c = around(discs[k], step), d = around(discs[k], step + 1);
            for (const QPointF &p : {a, c, d, a, d, b})
                out.glow.append(at(p, band));
        }
    }

    // The lines as lines, one pixel wide: two corners each.
    for (const QLineF &line : patternLines(size)) {
        out.lines.append(vertex(line.p1(), Rgb{1, 1, 1}, kLineAlpha));
        out.lines.append(vertex(line.p2(), Rgb{1, 1, 1}, kLineAlpha));
    }
    return out;
}

QSGNode *VpnBackground::updatePaintNode(QSGNode *old, UpdatePaintNodeData *data)
{
    if (!painters::drawsTriangles(*this))
        return QQuickPaintedItem::updatePaintNode(old, data);

    delete old;
    if (width() <= 0 || height() <= 0)
        return nullptr;
    const Mesh triangles = mesh(size());
    auto *root = new QSGNode;
    root->appendChildNode(meshNode(triangles.gradient, true));
    root->appendChildNode(meshNode(triangles.glow, true));
    root->appendChildNode(meshNode(triangles.lines, false, QSGGeometry::DrawLines));
    return root;
}

void VpnBackground::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        update();
}

} // namespace tirvo
