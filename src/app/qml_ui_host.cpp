#include "app/qml_ui_host.h"

#include "app/server_load.h"
#include "core/utils/server_country.h"

#include <QCoro/QCoroFuture>
#include <QDesktopServices>
#include <QVariantMap>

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
        promise->addResult(-1);
        promise->finish();
    }
}

std::pair<int, QFuture<int>> QmlUiHost::newRequest()
{
    const int request = m_nextRequest++;
    auto promise = std::make_shared<QPromise<int>>();
    QFuture<int> answer = promise->future();
    promise->start();
    m_pending.insert(request, promise);
    return {request, answer};
}

void QmlUiHost::answer(int request, int value)
{
    if (auto promise = m_pending.take(request)) {
        promise->addResult(value);
        promise->finish();
    }
}

QCoro::Task<UiHost::SubscriptionChoice> QmlUiHost::askSubscriptionRequired()
{
    auto [request, answer] = newRequest();
    emit subscriptionDialogRequested(request);
    const int subscribe = co_await answer;
    co_return subscribe == 1 ? SubscriptionChoice::Subscribe : SubscriptionChoice::Close;
}

void QmlUiHost::answerSubscription(int request, bool subscribe)
{
    answer(request, subscribe ? 1 : 0);
}

QCoro::Task<std::optional<qint64>> QmlUiHost::pickServer(QList<ServerInfo> servers, std::optional<qint64> selectedId)
{
    QVariantList rows;
    QList<qint64> ids;
    int selectedRow = -1;
    for (const ServerInfo &server : servers) {
        if (selectedRow < 0 && selectedId == server.id)
            selectedRow = int(rows.size());
        ids.append(server.id);
        const ServerLoad load = ServerLoad::of(server.activePeers, server.online);
        rows.append(QVariantMap{{QStringLiteral("id"), server.id},
                                {QStringLiteral("name"), server.displayName()},
                                {QStringLiteral("flag"), ServerCountry::flagEmojiForServer(server.name)},
                                {QStringLiteral("online"), server.online},
                                {QStringLiteral("activePeers"), server.activePeers},
                                {QStringLiteral("selected"), selectedId == server.id},
                                {QStringLiteral("loadLabel"), load.label},
                                {QStringLiteral("loadColor"), load.iconColor}});
    }
    auto [request, answer] = newRequest();
    emit serverPickerRequested(request, rows, selectedRow);
    const int row = co_await answer;
    // This host may be gone once the answer is in: only the copy of the ids is used.
    if (row < 0 || row >= ids.size())
        co_return std::nullopt;
    co_return ids[row];
}

void QmlUiHost::answerServerPicker(int request, int row)
{
    answer(request, row);
}

QCoro::Task<UiHost::MenuChoice> QmlUiHost::showMenu(QString email, bool actionsEnabled)
{
    auto [request, answer] = newRequest();
    emit menuRequested(request, email, actionsEnabled);
    const int choice = co_await answer;
    if (!actionsEnabled || choice < int(MenuChoice::Devices) || choice > int(MenuChoice::Logout))
        co_return MenuChoice::Dismissed;
    co_return MenuChoice(choice);
}

void QmlUiHost::answerMenu(int request, int choice)
{
    answer(request, choice);
}

void QmlUiHost::answerDialog(int request, bool yes)
{
    answer(request, yes ? 1 : 0);
}

QCoro::Task<> QmlUiHost::showDevicesSheet(DevicesSheetController *sheet)
{
    auto [request, answer] = newRequest();
    emit devicesSheetRequested(request, sheet);
    co_await answer;
}

QCoro::Task<bool> QmlUiHost::confirmDeviceRemoval(QString deviceName)
{
    auto [request, answer] = newRequest();
    emit deviceRemovalConfirmationRequested(request, deviceName + QStringLiteral(" устгах уу?"));
    co_return (co_await answer) == 1;
}

QCoro::Task<bool> QmlUiHost::askDeviceLimit()
{
    auto [request, answer] = newRequest();
    emit deviceLimitPromptRequested(request);
    co_return (co_await answer) == 1;
}

QCoro::Task<UiHost::QuitChoice> QmlUiHost::askQuitWhileConnected()
{
    auto [request, answer] = newRequest();
    emit quitQuestionRequested(request);
    const int choice = co_await answer;
    switch (choice) {
    case int(QuitChoice::DisconnectAndQuit):
        co_return QuitChoice::DisconnectAndQuit;
    case int(QuitChoice::QuitKeepingTunnel):
        co_return QuitChoice::QuitKeepingTunnel;
    default:
        co_return QuitChoice::Cancel; // also the window gone first (-1)
    }
}

void QmlUiHost::answerQuit(int request, int choice)
{
    answer(request, choice);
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
