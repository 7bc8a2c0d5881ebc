#pragma once

#include "app/dialogs.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <memory>
#include <optional>

class QAbstractItemModel;
class QObject;

namespace tirvo {

// The one way C++ flows reach modal UI: dialogs and sheets, transient notices, and pages
// opened in the system's browser. The QML window implements it; tests use a scripted fake.
class UiHost
{
public:
    using SubscriptionChoice = dialogs::SubscriptionChoice;
    using MenuChoice = dialogs::MenuChoice;
    using QuitChoice = dialogs::QuitChoice;

    virtual ~UiHost() = default;

    // Shows the dialog of `kind` with `properties` and completes once it has closed, with
    // its answer (an invalid QVariant when it closed without one, or the window went first).
    virtual QCoro::Task<QVariant> ask(dialogs::Kind kind, QVariantMap properties) = 0;

    // A transient notice at the bottom of the window.
    virtual void showNotice(QString text) = 0;

    // Opens a page outside the application; true when the system reports that it did.
    virtual QCoro::Task<bool> openExternalUrl(QUrl url) = 0;

    // The typed questions flows ask.

    // The subscription prompt; how it closed.
    QCoro::Task<SubscriptionChoice> askSubscriptionRequired();
    // The server picker sheet over `servers` (the session's server list); the id of the
    // server tapped, or nothing when it was dismissed.
    QCoro::Task<std::optional<qint64>> pickServer(QAbstractItemModel *servers);
    // The main screen's menu sheet: the e-mail line, three actions, inert (same look) unless
    // `actionsEnabled`, and the way to the settings (shown when `hasSettings`), which is
    // never inert. The entry tapped.
    QCoro::Task<MenuChoice> showMenu(QString email, bool actionsEnabled, bool hasSettings = false);
    // The settings sheet over `settings` (a UserSettings), switched in place; completes when
    // it has closed. Asked again while it is open (the menu's and the tray's), it stays the
    // one sheet and this completes at once.
    QCoro::Task<> showSettings(QObject *settings);
    // The devices sheet drawing `sheet` (its controller); completes when it has closed.
    QCoro::Task<> showDevicesSheet(QObject *sheet);
    // "<name> устгах уу?": true only for "Устгах"; "Болих" or a click outside is no.
    QCoro::Task<bool> confirmDeviceRemoval(QString deviceName);
    // The device-limit prompt: true for "Миний төхөөрөмжүүд", false for "Буцах".
    QCoro::Task<bool> askDeviceLimit();
    // Asked before quitting while a tunnel is up: "Салгаад гарах", "Салгахгүй гарах" or
    // "Болих" (also Escape and a click outside).
    QCoro::Task<QuitChoice> askQuitWhileConnected();

    // The question the removal confirmation shows for `deviceName`.
    static QString removalQuestion(const QString &deviceName);

private:
    // Whether the settings sheet is open; shared with the sheet's wait, which may outlive
    // this host.
    std::shared_ptr<bool> m_settingsOpen = std::make_shared<bool>(false);
};

} // namespace tirvo
