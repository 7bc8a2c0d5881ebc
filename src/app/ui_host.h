#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

namespace tirvo {

// The one way C++ flows reach modal UI: dialogs, transient notices, and pages opened in the
// system's browser. The QML window implements it; tests use a scripted fake.
class UiHost
{
public:
    enum class SubscriptionChoice { Close, Subscribe };

    virtual ~UiHost() = default;

    // Shows the subscription prompt and completes once it has closed, with how.
    virtual QCoro::Task<SubscriptionChoice> askSubscriptionRequired() = 0;

    // A transient notice at the bottom of the window.
    virtual void showNotice(QString text) = 0;

    // Opens a page outside the application; true when the system reports that it did.
    virtual QCoro::Task<bool> openExternalUrl(QUrl url) = 0;
};

} // namespace tirvo
