#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

namespace tirvo {

// Whether anything of a window can be seen: shown, not minimised, and exposed by the
// windowing system. A window unmapped behind the application's back (by a window manager, a
// tray, a virtual desktop switch) keeps its visibility but loses its exposure; animations and
// clocks that only draw should stop then.
class WindowWatch : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QQuickWindow *window READ window WRITE setWindow NOTIFY windowChanged)
    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)

public:
    explicit WindowWatch(QObject *parent = nullptr);

    QQuickWindow *window() const { return m_quickWindow; }
    void setWindow(QQuickWindow *window);
    bool shown() const { return m_shown; }

signals:
    void windowChanged();
    void shownChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void recheck();

    QQuickWindow *m_quickWindow = nullptr;
    // As a plain window: it still answers while its destructor hides it.
    QPointer<QWindow> m_window;
    bool m_shown = false;
};

} // namespace tirvo
