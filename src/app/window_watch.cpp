/*
 * Window signals and filtered events all lead to recheck(), which works out the visible state
 * afresh and signals only when it differs from the last one. Setting a window moves the event
 * filter and connections from the old one to the new.
 */
#include "app/window_watch.h"

#include <QEvent>

namespace tirvo {

WindowWatch::WindowWatch(QObject *parent) : QObject(parent) {}

void WindowWatch::setWindow(QQuickWindow *window)
{
    if (m_quickWindow == window && m_window == window)
        return;
    // Without this the old window would go on triggering rechecks after being replaced.
    if (m_window) {
        m_window->removeEventFilter(this);
        disconnect(m_window, nullptr, this, nullptr);
    }
    m_quickWindow = window;
    m_window = window;
    if (m_window) {
        m_window->installEventFilter(this);
        connect(m_window, &QWindow::visibilityChanged, this, &WindowWatch::recheck);
        // The QPointer is already null when destroyed() arrives, so recheck() reports not shown;
        // the plain pointer has to be cleared by hand.
        connect(m_window, &QObject::destroyed, this, [this] {
            m_quickWindow = nullptr;
            recheck();
        });
    }
    emit windowChanged();
    recheck();
}

bool WindowWatch::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Expose:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
        // The exposure changes after the event has been handled.
        QMetaObject::invokeMethod(this, &WindowWatch::recheck, Qt::QueuedConnection);
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void WindowWatch::recheck()
{
    const bool shown = m_window && m_window->isExposed() && m_window->visibility() != QWindow::Hidden
                       && m_window->visibility() != QWindow::Minimized;
    if (shown == m_shown)
        return;
    m_shown = shown;
    emit shownChanged();
}

} // namespace tirvo
