#pragma once

#include <QLineF>
#include <QList>
#include <QQuickPaintedItem>
#include <QSGGeometry>
#include <QtQml/qqmlregistration.h>

namespace tirvo {

// The backdrop under the splash, sign-in and main screens: a violet-to-night gradient, 16
// faint diagonal lines and a soft glow of four translucent discs. It depends only on its size.
//
// On a hardware-style scene graph the whole window is drawn again for every frame (the
// rings animate all the while the tunnel is up), so there the backdrop is plain coloured
// triangles: an opaque gradient, the discs already blended over it (opaque too, so nothing
// under them is drawn), and the lines as blended lines. No texture, no pixel read back.
// The software scene graph redraws only what changed and keeps the painted picture.
class VpnBackground : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT

public:
    struct Disc
    {
        QPointF centre;
        qreal radius;
        friend bool operator==(const Disc &, const Disc &) = default;
    };

    // The picture in drawing order, premultiplied colours: triangle lists (three vertices
    // each) for the gradient and the glow, a line list (two each) for the lines.
    struct Mesh
    {
        QList<QSGGeometry::ColoredPoint2D> gradient; // opaque, the whole area
        QList<QSGGeometry::ColoredPoint2D> glow;     // opaque, the discs over the gradient
        QList<QSGGeometry::ColoredPoint2D> lines;    // translucent, one pixel wide
    };

    explicit VpnBackground(QQuickItem *parent = nullptr);
    void paint(QPainter *painter) override;

    // The geometry of the pattern for an area of `size`, in painting order.
    static QList<QLineF> patternLines(QSizeF size);
    static QList<Disc> glowDiscs(QSizeF size);
    // The same picture as `paint` draws, as triangles and lines.
    static Mesh mesh(QSizeF size);

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *data) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
};

} // namespace tirvo
