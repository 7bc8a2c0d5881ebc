#include "startup_marks.h"

#include <QCoreApplication>
#include <QMutex>
#include <QPointer>
#include <QQuickWindow>
#include <QSet>
#include <QTimer>

#include <cstdio>
#include <ctime>

namespace tirvo::startup_marks {

namespace {

// A milestone counts from the first frame that shows it: one whose scene was synchronized
// after the milestone was reached, timed when that frame was handed to the display. A frame
// already in the making when it was reached (the render thread draws one while the GUI thread
// goes on) does not count.
struct Marks
{
    bool enabled = qEnvironmentVariableIsSet("TIRVO_STARTUP_MARKS");
    QByteArray quitAfter = qgetenv("TIRVO_STARTUP_MARKS");
    QPointer<QQuickWindow> window;
    QMutex lock; // the render thread's signals and the GUI thread meet here
    QList<QByteArray> pending{"first-frame"}; // reached, not yet in a frame
    QList<QByteArray> inFrame;                // in the frame being drawn
    QList<std::pair<QByteArray, long long>> due; // shown, to be printed
    QSet<QByteArray> printed;
};

Marks &marks()
{
    static Marks instance;
    return instance;
}

long long monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// On the GUI thread.
void printDue()
{
    Marks &m = marks();
    QList<std::pair<QByteArray, long long>> due;
    {
        const QMutexLocker locked(&m.lock);
        due = std::exchange(m.due, {});
    }
    for (const auto &[name, ns] : due) {
        if (m.printed.contains(name))
            continue;
        m.printed.insert(name);
        std::fprintf(stderr, "tirvo-mark %s %lld\n", name.constData(), ns);
        std::fflush(stderr);
        if (name == m.quitAfter)
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }
}

} // namespace

bool enabled()
{
    return marks().enabled;
}

void watch(QQuickWindow *window)
{
    Marks &m = marks();
    if (!m.enabled || !window)
        return;
    m.window = window;
    // Both come from the render thread under a threaded render loop (the GUI thread waits
    // during the synchronization); the marks are printed on the GUI thread alone.
    QObject::connect(window, &QQuickWindow::beforeSynchronizing, window, [] {
        Marks &marks = startup_marks::marks();
        const QMutexLocker locked(&marks.lock);
        marks.inFrame.append(std::exchange(marks.pending, {}));
    }, Qt::DirectConnection);
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [] {
        const long long now = monotonicNs();
        Marks &marks = startup_marks::marks();
        {
            const QMutexLocker locked(&marks.lock);
            if (marks.inFrame.isEmpty())
                return;
            for (const QByteArray &name : std::exchange(marks.inFrame, {}))
                marks.due.append({name, now});
        }
        QMetaObject::invokeMethod(qApp, printDue, Qt::QueuedConnection);
    }, Qt::DirectConnection);
}

void reach(const char *name)
{
    Marks &m = marks();
    if (!m.enabled || m.printed.contains(name))
        return;
    {
        const QMutexLocker locked(&m.lock);
        m.pending.append(name);
    }
    if (m.window)
        QMetaObject::invokeMethod(m.window.data(), &QQuickWindow::update, Qt::QueuedConnection);
}

void note(const char *name)
{
    if (!marks().enabled)
        return;
    std::fprintf(stderr, "tirvo-note %s %lld\n", name, monotonicNs());
    std::fflush(stderr);
}

} // namespace tirvo::startup_marks
