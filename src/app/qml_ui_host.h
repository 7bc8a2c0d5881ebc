#pragma once

#include "app/controllers/devices_sheet_controller.h"
#include "app/ui_host.h"

#include <QHash>
#include <QObject>
#include <QPromise>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace tirvo {

// UiHost for the QML window: asks the views, through signals, to show what a flow needs, and
// hands their answers back to the waiting flow.
class QmlUiHost : public QObject, public UiHost
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")

    // The transient notice shown now; empty when none.
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)

public:
    using UrlOpener = std::function<bool(const QUrl &)>;

    // `opener` defaults to the system's browser (QDesktopServices).
    explicit QmlUiHost(UrlOpener opener = {}, QObject *parent = nullptr);
    ~QmlUiHost() override;

    QCoro::Task<SubscriptionChoice> askSubscriptionRequired() override;
    void showNotice(QString text) override;
    QCoro::Task<bool> openExternalUrl(QUrl url) override;
    QCoro::Task<std::optional<qint64>> pickServer(QList<ServerInfo> servers, std::optional<qint64> selectedId) override;
    QCoro::Task<MenuChoice> showMenu(QString email, bool actionsEnabled) override;
    QCoro::Task<> showDevicesSheet(DevicesSheetController *sheet) override;
    QCoro::Task<bool> confirmDeviceRemoval(QString deviceName) override;
    QCoro::Task<bool> askDeviceLimit() override;
    QCoro::Task<QuitChoice> askQuitWhileConnected() override;

    QString notice() const { return m_notice; }

    // How long a notice stays.
    static constexpr int kNoticeMs = 4000;

    // Called by the subscription dialog when it has closed.
    Q_INVOKABLE void answerSubscription(int request, bool subscribe);
    // Called by the server picker when it has closed: the row tapped, or -1.
    Q_INVOKABLE void answerServerPicker(int request, int row);
    // Called by the menu sheet when it has closed, with a MenuChoice value.
    Q_INVOKABLE void answerMenu(int request, int choice);
    // Called by the devices sheet, the removal confirmation and the limit prompt when they
    // have closed; `yes` is the answer where there is one.
    Q_INVOKABLE void answerDialog(int request, bool yes);
    // Called by the question before quitting when it has closed, with a QuitChoice value.
    Q_INVOKABLE void answerQuit(int request, int choice);

signals:
    void subscriptionDialogRequested(int request);
    // `servers`: one map per row ("id", "name", "flag", "online", "activePeers", "selected",
    // "loadLabel", "loadColor"); `selectedRow` is -1 when no listed server is selected.
    void serverPickerRequested(int request, const QVariantList &servers, int selectedRow);
    void menuRequested(int request, const QString &email, bool actionsEnabled);
    void devicesSheetRequested(int request, tirvo::DevicesSheetController *sheet);
    // `title`: "<name> устгах уу?"
    void deviceRemovalConfirmationRequested(int request, const QString &title);
    void deviceLimitPromptRequested(int request);
    void quitQuestionRequested(int request);
    void noticeChanged();

private:
    // A request whose view answers with an integer; -1 when the window went first.
    std::pair<int, QFuture<int>> newRequest();
    void answer(int request, int value);

    UrlOpener m_opener;
    QString m_notice;
    QTimer m_noticeTimer;
    int m_nextRequest = 1;
    QHash<int, std::shared_ptr<QPromise<int>>> m_pending;
};

} // namespace tirvo
