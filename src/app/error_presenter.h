#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

namespace tirvo {

class UiHost;

// Turns any error into the one line a screen shows, and opens the subscription prompt when
// the account has no active subscription. Keeps no state beyond where to show things.
class ErrorPresenter
{
public:
    ErrorPresenter(UiHost *uiHost, QString webSiteUrl);

    // Applies the subscription rule, then calls `setMessage` exactly once.
    void setApiError(const std::function<void(QString)> &setMessage, const std::exception_ptr &error) const;

    // True when `error` is the subscription requirement (ApiErrorKind::SubscriptionRequired);
    // the prompt is then opened without waiting for it.
    bool handleSubscriptionError(const std::exception_ptr &error) const;

    // The prompt; completes once it has closed. "Захиалах" then opens the page.
    QCoro::Task<> showSubscriptionRequiredDialog(std::optional<QString> subscribePageUrl) const;

    QCoro::Task<bool> openExternalUrl(QString url) const;

    // The text form of any error, as a message line shows it (a keyring failure in words
    // for the user).
    static QString textOf(const std::exception_ptr &error);
    // The error's own text form, as it stands.
    static QString plainTextOf(const std::exception_ptr &error);

private:
    UiHost *m_uiHost;
    QString m_webSiteUrl;
};

} // namespace tirvo
