#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QSGGeometry>
#include <QVariantAnimation>
#include <QtQml/qqmlregistration.h>

#include <array>

namespace tirvo {

// The rings that swell out of the power button while the tunnel is active, centred in the
// item. The item owns the 2-second pulse clock: an animation on Qt's animation driver, so the
// value advances in step with the frames and not at all while nothing is drawn.
//
// The rings draw themselves, with no binding evaluated per frame: on a hardware-style scene
// graph as one set of smoothed triangle strips whose corners move in place (same count every
// frame, so the renderer only uploads them), on the software scene graph painted straight
// onto the window's picture.
class PulseRings : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT

    // The clock runs forwards, 0.0 to 1.0 and again; false stops it and puts it back at 0.0.
    Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
    // Holds the value where it is (a hidden window) and goes on from there.
    Q_PROPERTY(bool paused READ paused WRITE setPaused NOTIFY pausedChanged)
    Q_PROPERTY(qreal progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(QColor ringColor READ ringColor CONSTANT)

public:
    struct Ring
    {
        double phase;
        double radius;  // logical pixels from the centre
        double opacity; // of the ring colour
    };

    explicit PulseRings(QQuickItem *parent = nullptr);

    bool running() const { return m_running; }
    void setRunning(bool running);
    bool paused() const { return m_paused; }
    void setPaused(bool paused);
    qreal progress() const { return m_progress; }
    void setProgress(qreal progress);
    QColor ringColor() const { return QColor(0xB7, 0x94, 0xF6); }

    // The rings at clock value `progress`: phase (progress + 0.33 i) mod 1, radius 55 + 70 p,
    // opacity 0.6 (1 − p).
    static std::array<Ring, 3> ringsAt(double progress);

    // Each ring as a smoothed stroke of kStrokeWidth around `centre`: kSegments steps round,
    // four corners across (nothing, full, full, nothing), premultiplied colours. Written into
    // `out`, which holds ringVertexCount() points.
    static void ringVertices(const std::array<Ring, 3> &rings, QPointF centre, QColor colour,
                             QSGGeometry::ColoredPoint2D *out);
    static constexpr int ringVertexCount() { return 3 * (kSegments + 1) * 4; }

    void paint(QPainter *painter) override;
    // The rings at `progress` for an item of `size`, as `paint` and the software scene
    // graph's node draw them.
    static void paintRings(QPainter *painter, double progress, QSizeF size, QColor colour);

    static constexpr int kPeriodMs = 2000;
    static constexpr qreal kStrokeWidth = 1.5;
    static constexpr int kSegments = 96;

signals:
    void runningChanged();
    void pausedChanged();
    void progressChanged();

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *data) override;

private:
    void applyClock();

    QVariantAnimation m_clock;
    bool m_running = false;
    bool m_paused = false;
    qreal m_progress = 0;
};

} // namespace tirvo
