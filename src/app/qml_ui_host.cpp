#include "app/qml_ui_host.h"

#include <QCoro/QCoroFuture>
#include <QPointer>

#include "platform/browser.h"

namespace tirvo {

QmlUiHost::QmlUiHost(UrlOpener opener, QObject *parent)
    : QObject(parent), m_opener(opener ? std::move(opener) : UrlOpener(&browser::open))
{
    m_noticeTimer.setSingleShot(true);
    m_noticeTimer.setInterval(kNoticeMs);
    connect(&m_noticeTimer, &QTimer::timeout, this, [this] {
        m_notice.clear();
        emit noticeChanged();
    });
}

// The requests still open are children: each tells its flow that it closed with no answer.
QmlUiHost::~QmlUiHost() = default;

QCoro::Task<QVariant> QmlUiHost::ask(dialogs::Kind kind, QVariantMap properties)
{
    QPointer<DialogRequest> request = new DialogRequest(kind, std::move(properties), this);
    QFuture<QVariant> answer = request->answer();
    emit dialogRequested(request);
    const QVariant value = co_await answer;
    // This host may be gone by now, and the request with it; only the answer is used.
    if (request)
        request->deleteLater();
    co_return value;
}

void QmlUiHost::showNotice(QString text)
{
    m_notice = std::move(text);
    emit noticeChanged();
    m_noticeTimer.start();
}

QCoro::Task<bool> QmlUiHost::openExternalUrl(QUrl url)
{
    if (!url.isValid())
        co_return false;
    co_return co_await m_opener(std::move(url));
}

} // namespace tirvo
