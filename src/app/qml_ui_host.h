#pragma once

#include "app/dialog_request.h"
#include "app/ui_host.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace tirvo {

// UiHost for the QML window: hands each dialog request to the view (the window's dialog
// host makes the request's view), and the view's answer back to the waiting flow.
class QmlUiHost : public QObject, public UiHost
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")

    // The transient notice shown now; empty when none.
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)

public:
    // Opens an address and tells whether it opened.
    using UrlOpener = std::function<QCoro::Task<bool>(QUrl)>;

    // `opener` defaults to the system's browser (browser::open).
    explicit QmlUiHost(UrlOpener opener = {}, QObject *parent = nullptr);
    ~QmlUiHost() override;

    QCoro::Task<QVariant> ask(dialogs::Kind kind, QVariantMap properties) override;
    void showNotice(QString text) override;
    QCoro::Task<bool> openExternalUrl(QUrl url) override;

    QString notice() const { return m_notice; }

    // How long a notice stays.
    static constexpr int kNoticeMs = 4000;

signals:
    // The view is to show `request`'s dialog and finish the request as it closes.
    void dialogRequested(tirvo::DialogRequest *request);
    void noticeChanged();

private:
    UrlOpener m_opener;
    QString m_notice;
    QTimer m_noticeTimer;
};

} // namespace tirvo
