#include "app/painters/power_disc.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

namespace tirvo {

PowerDisc::PowerDisc(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    changed();
}

void PowerDisc::paint(QPainter *painter)
{
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    const QPointF centre(width() / 2, height() / 2);

    // The shadow: full colour to `blur` inside the disc's edge, nothing at `blur` outside it.
    const qreal outer = m_radius + m_shadowBlur;
    const QPointF shadowCentre = centre + QPointF(0, m_shadowOffsetY);
    QRadialGradient shadow(shadowCentre, outer);
    QColor clear = m_shadowColor;
    clear.setAlpha(0);
    shadow.setColorAt(0, m_shadowColor);
    shadow.setColorAt(std::max(0.0, (m_radius - m_shadowBlur) / outer), m_shadowColor);
    shadow.setColorAt(1, clear);
    painter->setBrush(shadow);
    painter->drawEllipse(shadowCentre, outer, outer);

    // The disc, its gradient across its bounding square.
    const QRectF square(centre.x() - m_radius, centre.y() - m_radius, 2 * m_radius, 2 * m_radius);
    QLinearGradient face(square.topLeft(), square.bottomRight());
    face.setColorAt(0, m_from);
    face.setColorAt(1, m_to);
    painter->setBrush(face);
    painter->drawEllipse(square);
}

void PowerDisc::changed()
{
    const qreal outer = m_radius + m_shadowBlur;
    setImplicitSize(2 * outer, 2 * (outer + std::abs(m_shadowOffsetY)));
    emit shapeChanged();
    update();
}

void PowerDisc::setRadius(qreal radius)
{
    if (radius != m_radius) {
        m_radius = radius;
        changed();
    }
}

void PowerDisc::setFrom(const QColor &colour)
{
    if (colour != m_from) {
        m_from = colour;
        changed();
    }
}

void PowerDisc::setTo(const QColor &colour)
{
    if (colour != m_to) {
        m_to = colour;
        changed();
    }
}

void PowerDisc::setShadowColor(const QColor &colour)
{
    if (colour != m_shadowColor) {
        m_shadowColor = colour;
        changed();
    }
}

void PowerDisc::setShadowBlur(qreal blur)
{
    if (blur != m_shadowBlur) {
        m_shadowBlur = blur;
        changed();
    }
}

void PowerDisc::setShadowOffsetY(qreal offset)
{
    if (offset != m_shadowOffsetY) {
        m_shadowOffsetY = offset;
        changed();
    }
}

} // namespace tirvo
