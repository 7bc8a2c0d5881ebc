#include "app/error_presenter.h"

#include "core/services/secure_store.h"

#include "common/run_detached.h"
#include "app/ui_host.h"
#include "core/services/api_client.h"

#include <QUrl>

namespace tirvo {

ErrorPresenter::ErrorPresenter(UiHost *uiHost, QString webSiteUrl)
    : m_uiHost(uiHost), m_webSiteUrl(std::move(webSiteUrl))
{
}

namespace {
const char16_t kSecureStoreText[] =
        u"Түлхүүрийн санд (keyring) хандаж чадсангүй. Түгжээг нь нээгээд дахин оролдоно уу.";
} // namespace

QString ErrorPresenter::textOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SecureStoreError &e) {
        // The keyring's own words are for the maintainer; the user reads what to do.
        qWarning("%s", qPrintable(e.text()));
        return QString::fromUtf16(kSecureStoreText);
    } catch (...) {
        return plainTextOf(error);
    }
}

QString ErrorPresenter::plainTextOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Error &e) {
        return e.text();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

bool ErrorPresenter::handleSubscriptionError(const std::exception_ptr &error) const
{
    if (apiErrorKind(error) != ApiErrorKind::SubscriptionRequired)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        // The dialog coroutine copies what it needs before its first wait, so this
        // presenter may go away while the prompt is open.
        runDetached(showSubscriptionRequiredDialog(e.subscribeUrl()));
    }
    return true;
}

void ErrorPresenter::setApiError(const std::function<void(QString)> &setMessage, const std::exception_ptr &error) const
{
    QString text = textOf(error);
    if (!handleSubscriptionError(error)) {
        const qsizetype at = text.indexOf(u"StateError: ");
        if (at >= 0)
            text.remove(at, 12);
    }
    setMessage(text);
}

QCoro::Task<> ErrorPresenter::showSubscriptionRequiredDialog(std::optional<QString> subscribePageUrl) const
{
    const QString page = subscribePageUrl.value_or(m_webSiteUrl + QStringLiteral("/payment"));
    UiHost *host = m_uiHost;
    // The dialog has closed by the time the answer arrives; only then is the page opened.
    if (co_await host->askSubscriptionRequired() == UiHost::SubscriptionChoice::Subscribe)
        co_await host->openExternalUrl(QUrl(page));
}

QCoro::Task<bool> ErrorPresenter::openExternalUrl(QString url) const
{
    UiHost *host = m_uiHost;
    co_return co_await host->openExternalUrl(QUrl(url));
}

} // namespace tirvo
