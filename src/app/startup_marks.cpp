#include "startup_marks.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQuickWindow>
#include <QSet>
#include <QTimer>

#include <cstdio>
#include <ctime>

namespace tirvo::startup_marks {

namespace {

struct Marks
{
    bool enabled = qEnvironmentVariableIsSet("TIRVO_STARTUP_MARKS");
    QByteArray quitAfter = qgetenv("TIRVO_STARTUP_MARKS");
    QPointer<QQuickWindow> window;
    QList<QByteArray> pending{"first-frame"};
    QSet<QByteArray> printed;
};

Marks &marks()
{
    static Marks instance;
    return instance;
}

void printPending()
{
    Marks &m = marks();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ns = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
    const QList<QByteArray> due = std::exchange(m.pending, {});
    for (const QByteArray &name : due) {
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
    // frameSwapped comes from the render thread under a threaded render loop; the marks are
    // kept and printed on the GUI thread alone.
    QObject::connect(window, &QQuickWindow::frameSwapped, window, printPending, Qt::QueuedConnection);
}

void reach(const char *name)
{
    Marks &m = marks();
    if (!m.enabled || m.printed.contains(name))
        return;
    m.pending.append(name);
    if (m.window)
        QMetaObject::invokeMethod(m.window.data(), &QQuickWindow::update, Qt::QueuedConnection);
}

} // namespace tirvo::startup_marks
