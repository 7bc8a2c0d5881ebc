#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace tirvo {

// The power button's face: a disc of `radius` filled with a diagonal gradient from `from`
// (top left) to `to` (bottom right), over a soft round shadow of `shadowColor` that fades out
// over `shadowBlur` beyond the disc's edge, `shadowOffsetY` lower. The item is the size of
// the shadow, centred on the disc.
//
// One picture, painted again only when a colour or size changes: while the rings pulse
// around the button, the software scene graph redraws the button's square every frame, and
// copying a picture there costs a fraction of filling two gradients anew.
class PowerDisc : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(qreal radius MEMBER m_radius WRITE setRadius NOTIFY shapeChanged)
    Q_PROPERTY(QColor from MEMBER m_from WRITE setFrom NOTIFY shapeChanged)
    Q_PROPERTY(QColor to MEMBER m_to WRITE setTo NOTIFY shapeChanged)
    Q_PROPERTY(QColor shadowColor MEMBER m_shadowColor WRITE setShadowColor NOTIFY shapeChanged)
    Q_PROPERTY(qreal shadowBlur MEMBER m_shadowBlur WRITE setShadowBlur NOTIFY shapeChanged)
    Q_PROPERTY(qreal shadowOffsetY MEMBER m_shadowOffsetY WRITE setShadowOffsetY NOTIFY shapeChanged)

public:
    explicit PowerDisc(QQuickItem *parent = nullptr);
    void paint(QPainter *painter) override;

    void setRadius(qreal radius);
    void setFrom(const QColor &colour);
    void setTo(const QColor &colour);
    void setShadowColor(const QColor &colour);
    void setShadowBlur(qreal blur);
    void setShadowOffsetY(qreal offset);

signals:
    void shapeChanged();

private:
    void changed();
    // Sets `member` to `value`, and repaints when that changed it.
    template <typename T>
    void assign(T &member, const T &value);

    qreal m_radius = 55;
    QColor m_from;
    QColor m_to;
    QColor m_shadowColor = QColor(0, 0, 0, 102);
    qreal m_shadowBlur = 18;
    qreal m_shadowOffsetY = 6;
};

} // namespace tirvo
