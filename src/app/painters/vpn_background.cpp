#include "app/painters/vpn_background.h"

#include <QLinearGradient>
#include <QPainter>

namespace tirvo {

VpnBackground::VpnBackground(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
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
    gradient.setColorAt(0, QColor(0x2A, 0x1B, 0x5E));
    gradient.setColorAt(1, QColor(0x0B, 0x12, 0x28));
    painter->fillRect(QRectF(QPointF(0, 0), area), gradient);

    painter->setRenderHint(QPainter::Antialiasing);
    QColor line(Qt::white);
    line.setAlphaF(0.04f);
    painter->setPen(QPen(line, 1.0));
    painter->drawLines(patternLines(area));

    QColor glow(0x7B, 0x61, 0xFF);
    glow.setAlphaF(0.08f);
    painter->setPen(Qt::NoPen);
    painter->setBrush(glow);
    for (const Disc &disc : glowDiscs(area))
        painter->drawEllipse(disc.centre, disc.radius, disc.radius);
}

} // namespace tirvo
