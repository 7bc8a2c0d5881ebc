#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace tirvo {

// Notifications of the desktop (outside the window), one at a time from the application's
// point of view: a new one may take the place of the last one shown.
class DesktopNotifier : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Shows `title` and `body`. With `replaceLast`, it takes the place of the last
    // notification this notifier showed, if that one is still on screen.
    virtual void notify(const QString &title, const QString &body, bool replaceLast) = 0;

    // The desktop's notification service of this platform.
    static std::unique_ptr<DesktopNotifier> system(QObject *parent = nullptr);
};

} // namespace tirvo
