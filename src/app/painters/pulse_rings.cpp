#include "app/painters/pulse_rings.h"
#include "app/painters/scene_graph_support.h"

#include <QPainter>
#include <QPointer>
#include <QSGGeometryNode>
#include <QSGRenderNode>
#include <QSGRendererInterface>
#include <QSGVertexColorMaterial>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tirvo {

PulseRings::PulseRings(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    m_clock.setStartValue(0.0);
    m_clock.setEndValue(1.0);
    m_clock.setDuration(kPeriodMs);
    m_clock.setLoopCount(-1);
    connect(&m_clock, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setProgress(value.toReal()); });
}

std::array<PulseRings::Ring, 3> PulseRings::ringsAt(double progress)
{
    std::array<Ring, 3> rings{};
    for (int i = 0; i < 3; ++i) {
        const double phase = std::fmod(progress + 0.33 * i, 1.0);
        rings[std::size_t(i)] = Ring{phase, 55 + 70 * phase, 0.6 * (1 - phase)};
    }
    return rings;
}

void PulseRings::ringVertices(const std::array<Ring, 3> &rings, QPointF centre, QColor colour,
                              QSGGeometry::ColoredPoint2D *out)
{
    // Full strength over the middle half pixel, fading to nothing a pixel further out on each
    // side: as much colour as a stroke of kStrokeWidth, with smooth edges.
    const qreal core = 0.5 * (kStrokeWidth - 1.0);
    const qreal offsets[4] = {-core - 1.0, -core, core, core + 1.0};
    const bool strong[4] = {false, true, true, false};
    for (const Ring &ring : rings) {
        const qreal alpha = std::clamp(ring.opacity, 0.0, 1.0);
        const uchar r = painters::channelByte(colour.redF() * alpha), g = painters::channelByte(colour.greenF() * alpha),
                    b = painters::channelByte(colour.blueF() * alpha), a = painters::channelByte(alpha);
        for (int step = 0; step <= kSegments; ++step) {
            const qreal angle = 2 * std::numbers::pi * step / kSegments;
            const qreal c = std::cos(angle), s = std::sin(angle);
            for (int k = 0; k < 4; ++k) {
                const qreal radius = std::max(0.0, ring.radius + offsets[k]);
                (out++)->set(float(centre.x() + c * radius), float(centre.y() + s * radius), strong[k] ? r : 0,
                             strong[k] ? g : 0, strong[k] ? b : 0, strong[k] ? a : 0);
            }
        }
    }
}

namespace {

// The software scene graph's rings: painted straight onto the window's picture with the
// renderer's own painter, where a painted item would first clear a picture of its own, paint
// into it and then blend all of it over the window, every frame.
class SoftwareRingsNode final : public QSGRenderNode
{
public:
    explicit SoftwareRingsNode(QQuickWindow *window) : m_window(window) { }

    void set(double progress, QSizeF size, QColor colour)
    {
        m_progress = progress;
        m_size = size;
        m_colour = colour;
    }

    void render(const RenderState *state) override
    {
        auto *painter = m_window ? static_cast<QPainter *>(m_window->rendererInterface()->getResource(
                                           m_window, QSGRendererInterface::PainterResource))
                                 : nullptr;
        if (!painter)
            return;
        // The renderer's painter goes on to the nodes after this one as it was.
        painter->save();
        // The clip first: it is in the window's coordinates already.
        if (const QRegion *clip = state->clipRegion(); clip && !clip->isEmpty())
            painter->setClipRegion(*clip, Qt::ReplaceClip);
        painter->setTransform(matrix()->toTransform());
        painter->setOpacity(inheritedOpacity());
        PulseRings::paintRings(painter, m_progress, m_size, m_colour);
        painter->restore();
    }

    StateFlags changedStates() const override { return {}; }
    RenderingFlags flags() const override { return BoundedRectRendering; }
    QRectF rect() const override { return QRectF(QPointF(), m_size); }

private:
    QPointer<QQuickWindow> m_window;
    double m_progress = 0;
    QSizeF m_size;
    QColor m_colour;
};

} // namespace

void PulseRings::paintRings(QPainter *painter, double progress, QSizeF size, QColor colour)
{
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(Qt::NoBrush);
    const QPointF centre(size.width() / 2, size.height() / 2);
    for (const Ring &ring : ringsAt(progress)) {
        colour.setAlphaF(float(std::clamp(ring.opacity, 0.0, 1.0)));
        painter->setPen(QPen(colour, kStrokeWidth));
        painter->drawEllipse(centre, ring.radius, ring.radius);
    }
}

void PulseRings::paint(QPainter *painter)
{
    paintRings(painter, m_progress, size(), ringColor());
}

QSGNode *PulseRings::updatePaintNode(QSGNode *old, UpdatePaintNodeData *data)
{
    if (!painters::drawsTriangles(*this)) {
        // The software scene graph paints; any other that is not hardware-style gets the
        // painted picture.
        if (!window() || window()->rendererInterface()->graphicsApi() != QSGRendererInterface::Software)
            return QQuickPaintedItem::updatePaintNode(old, data);
        auto *node = static_cast<SoftwareRingsNode *>(old);
        if (!node)
            node = new SoftwareRingsNode(window());
        node->set(m_progress, size(), ringColor());
        node->markDirty(QSGNode::DirtyMaterial);
        return node;
    }

    auto *node = static_cast<QSGGeometryNode *>(old);
    if (!node) {
        node = new QSGGeometryNode;
        // Three bands between four circles of corners, per ring.
        constexpr int bandsIndices = kSegments * 3 * 6;
        auto *geometry = new QSGGeometry(QSGGeometry::defaultAttributes_ColoredPoint2D(), ringVertexCount(),
                                         3 * bandsIndices, QSGGeometry::UnsignedShortType);
        geometry->setDrawingMode(QSGGeometry::DrawTriangles);
        geometry->setVertexDataPattern(QSGGeometry::DynamicPattern);
        quint16 *index = geometry->indexDataAsUShort();
        for (int ring = 0; ring < 3; ++ring) {
            const int base = ring * (kSegments + 1) * 4;
            for (int step = 0; step < kSegments; ++step) {
                for (int band = 0; band < 3; ++band) {
                    const auto at = [&](int s, int k) { return quint16(base + s * 4 + k); };
                    for (quint16 i : {at(step, band), at(step, band + 1), at(step + 1, band + 1), at(step, band),
                                      at(step + 1, band + 1), at(step + 1, band)})
                        *index++ = i;
                }
            }
        }
        node->setGeometry(geometry);
        node->setFlag(QSGNode::OwnsGeometry);
        node->setMaterial(new QSGVertexColorMaterial);
        node->setFlag(QSGNode::OwnsMaterial);
    }
    ringVertices(ringsAt(m_progress), QPointF(width() / 2, height() / 2), ringColor(),
                 node->geometry()->vertexDataAsColoredPoint2D());
    node->markDirty(QSGNode::DirtyGeometry);
    return node;
}

void PulseRings::setProgress(qreal progress)
{
    // Two values that are no numbers count as different, so a NaN always redraws.
    if (progress == m_progress)
        return;
    m_progress = progress;
    emit progressChanged();
    update();
}

void PulseRings::setRunning(bool running)
{
    if (m_running == running)
        return;
    m_running = running;
    emit runningChanged();
    applyClock();
}

void PulseRings::setPaused(bool paused)
{
    if (m_paused == paused)
        return;
    m_paused = paused;
    emit pausedChanged();
    applyClock();
}

void PulseRings::applyClock()
{
    if (!m_running) {
        m_clock.stop();
        setProgress(0);
        return;
    }
    if (m_clock.state() == QAbstractAnimation::Stopped) {
        // Forwards from the present value, so a clock that starts again does not jump.
        m_clock.setCurrentTime(int(m_progress * kPeriodMs));
        m_clock.start();
    }
    if (m_paused && m_clock.state() == QAbstractAnimation::Running)
        m_clock.pause();
    else if (!m_paused && m_clock.state() == QAbstractAnimation::Paused)
        m_clock.resume();
}

} // namespace tirvo
