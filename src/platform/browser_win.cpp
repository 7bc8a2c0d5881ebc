#include "platform/browser.h"

#include <QDesktopServices>

namespace tirvo::browser {

// On Windows the shell itself opens the address, and its answer is the real outcome.
QCoro::Task<bool> openWith(QString, QStringList, QUrl url, std::chrono::milliseconds)
{
    co_return url.isValid() && QDesktopServices::openUrl(url);
}

QCoro::Task<bool> open(QUrl url)
{
    co_return co_await openWith({}, {}, std::move(url));
}

} // namespace tirvo::browser
