/*
 * Setters, sizing and painting share the same six shape fields. A setter passes its value through
 * assign(), which drops an equal one and otherwise calls changed(). That recomputes the implicit
 * size, emits the one shared signal and schedules paint(), which reads the fields afresh.
 */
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
    // Gives the item its implicit size from the default fields before any setter runs.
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
    // With radius 55 and blur 18, outer is 73 and full colour ends at 37 / 73, about 0.51. A blur
    // wider than the radius would give a negative stop, hence the floor at 0.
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
    // The offset counts on both sides, keeping the disc centred while the shadow fits whether it
    // moves up or down: the defaults give 146 by 158.
    setImplicitSize(2 * outer, 2 * (outer + std::abs(m_shadowOffsetY)));
    emit shapeChanged();
    update();
}

template <typename T>
void PowerDisc::assign(T &member, const T &value)
{
    if (member != value) {
        member = value;
        changed();
    }
}

void PowerDisc::setRadius(qreal radius) { assign(m_radius, radius); }
void PowerDisc::setFrom(const QColor &colour) { assign(m_from, colour); }
void PowerDisc::setTo(const QColor &colour) { assign(m_to, colour); }
void PowerDisc::setShadowColor(const QColor &colour) { assign(m_shadowColor, colour); }
void PowerDisc::setShadowBlur(qreal blur) { assign(m_shadowBlur, blur); }
void PowerDisc::setShadowOffsetY(qreal offset) { assign(m_shadowOffsetY, offset); }

} // namespace tirvo
