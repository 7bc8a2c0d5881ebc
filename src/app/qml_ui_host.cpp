#include "app/qml_ui_host.h"

#include <QCoro/QCoroFuture>
#include <QDesktopServices>

namespace tirvo {

QmlUiHost::QmlUiHost(UrlOpener opener, QObject *parent)
    : QObject(parent), m_opener(opener ? std::move(opener) : UrlOpener([](const QUrl &url) {
          return QDesktopServices::openUrl(url);
      }))
{
    m_noticeTimer.setSingleShot(true);
    m_noticeTimer.setInterval(kNoticeMs);
    connect(&m_noticeTimer, &QTimer::timeout, this, [this] {
        m_notice.clear();
        emit noticeChanged();
    });
}

QmlUiHost::~QmlUiHost()
{
    // A flow still waiting for a dialog learns that it closed.
    for (const auto &promise : std::exchange(m_pending, {})) {
        promise->addResult(false);
        promise->finish();
    }
}

QCoro::Task<UiHost::SubscriptionChoice> QmlUiHost::askSubscriptionRequired()
{
    const int request = m_nextRequest++;
    auto promise = std::make_shared<QPromise<bool>>();
    QFuture<bool> answer = promise->future();
    promise->start();
    m_pending.insert(request, promise);
    emit subscriptionDialogRequested(request);
    const bool subscribe = co_await answer;
    co_return subscribe ? SubscriptionChoice::Subscribe : SubscriptionChoice::Close;
}

void QmlUiHost::answerSubscription(int request, bool subscribe)
{
    if (auto promise = m_pending.take(request)) {
        promise->addResult(subscribe);
        promise->finish();
    }
}

void QmlUiHost::showNotice(QString text)
{
    m_notice = std::move(text);
    emit noticeChanged();
    m_noticeTimer.start();
}

QCoro::Task<bool> QmlUiHost::openExternalUrl(QUrl url)
{
    co_return url.isValid() && m_opener(url);
}

} // namespace tirvo
