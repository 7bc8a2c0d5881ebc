#pragma once

#include <QLineF>
#include <QList>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace tirvo {

// The backdrop under the splash, sign-in and main screens: a violet-to-night gradient, 16
// faint diagonal lines and a soft glow of four translucent discs. It depends only on its size.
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

    explicit VpnBackground(QQuickItem *parent = nullptr);
    void paint(QPainter *painter) override;

    // The geometry of the pattern for an area of `size`, in painting order.
    static QList<QLineF> patternLines(QSizeF size);
    static QList<Disc> glowDiscs(QSizeF size);
};

} // namespace tirvo
