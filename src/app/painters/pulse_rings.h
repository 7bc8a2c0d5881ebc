#pragma once

#include <QColor>
#include <QQuickItem>
#include <QVariantAnimation>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <array>

namespace tirvo {

// The rings that swell out of the power button while the tunnel is active. The item owns
// the 2-second pulse clock: an animation on Qt's animation driver, so the value advances in
// step with the frames and not at all while nothing is drawn. The view draws the three
// rings from `rings`, which changes only when the progress does.
class PulseRings : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT

    // The clock runs forwards, 0.0 to 1.0 and again; false stops it and puts it back at 0.0.
    Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
    // Holds the value where it is (a hidden window) and goes on from there.
    Q_PROPERTY(bool paused READ paused WRITE setPaused NOTIFY pausedChanged)
    Q_PROPERTY(qreal progress READ progress WRITE setProgress NOTIFY progressChanged)
    // Three maps {"radius", "opacity"} in painting order; the colour is `ringColor`.
    Q_PROPERTY(QVariantList rings READ rings NOTIFY progressChanged)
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
    QVariantList rings() const;
    QColor ringColor() const { return QColor(0xB7, 0x94, 0xF6); }

    // The rings at clock value `progress`: phase (progress + 0.33 i) mod 1, radius 55 + 70 p,
    // opacity 0.6 (1 − p).
    static std::array<Ring, 3> ringsAt(double progress);

    static constexpr int kPeriodMs = 2000;

signals:
    void runningChanged();
    void pausedChanged();
    void progressChanged();

private:
    void applyClock();

    QVariantAnimation m_clock;
    bool m_running = false;
    bool m_paused = false;
    qreal m_progress = 0;
};

} // namespace tirvo
