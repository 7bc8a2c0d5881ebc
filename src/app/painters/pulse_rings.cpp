#include "app/painters/pulse_rings.h"

#include <QVariantMap>

#include <cmath>

namespace tirvo {

PulseRings::PulseRings(QQuickItem *parent) : QQuickItem(parent)
{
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

QVariantList PulseRings::rings() const
{
    QVariantList out;
    for (const Ring &ring : ringsAt(m_progress))
        out.append(QVariantMap{{QStringLiteral("radius"), ring.radius}, {QStringLiteral("opacity"), ring.opacity}});
    return out;
}

void PulseRings::setProgress(qreal progress)
{
    // Two values that are no numbers count as different, so a NaN always redraws.
    if (progress == m_progress)
        return;
    m_progress = progress;
    emit progressChanged();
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
