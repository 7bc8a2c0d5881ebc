#pragma once

#include "core/models/server_info.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace tirvo {

class DevicesSheetController;

// The one way C++ flows reach modal UI: dialogs, transient notices, and pages opened in the
// system's browser. The QML window implements it; tests use a scripted fake.
class UiHost
{
public:
    enum class SubscriptionChoice { Close, Subscribe };
    // What the main screen's menu sheet was closed with.
    enum class MenuChoice { Dismissed, Devices, Reload, Logout };
    // What the question before quitting with a tunnel up was answered with.
    enum class QuitChoice { Cancel, DisconnectAndQuit, QuitKeepingTunnel };

    virtual ~UiHost() = default;

    // Shows the subscription prompt and completes once it has closed, with how.
    virtual QCoro::Task<SubscriptionChoice> askSubscriptionRequired() = 0;

    // A transient notice at the bottom of the window.
    virtual void showNotice(QString text) = 0;

    // Opens a page outside the application; true when the system reports that it did.
    virtual QCoro::Task<bool> openExternalUrl(QUrl url) = 0;

    // The server picker sheet over the main screen; completes when it closes, with the id of
    // the server tapped, or nothing when it was dismissed.
    virtual QCoro::Task<std::optional<qint64>> pickServer(QList<ServerInfo> servers,
                                                          std::optional<qint64> selectedId) = 0;

    // The main screen's menu sheet: the e-mail line and three actions, inert (same look)
    // unless `actionsEnabled`. Completes when it closes, with the action tapped.
    virtual QCoro::Task<MenuChoice> showMenu(QString email, bool actionsEnabled) = 0;

    // The devices sheet drawing `sheet`; completes when the user has closed it.
    virtual QCoro::Task<> showDevicesSheet(DevicesSheetController *sheet) = 0;

    // "<name> устгах уу?": true only for "Устгах"; "Болих" or a click outside is no.
    virtual QCoro::Task<bool> confirmDeviceRemoval(QString deviceName) = 0;

    // The device-limit prompt: true for "Миний төхөөрөмжүүд", false for "Буцах".
    virtual QCoro::Task<bool> askDeviceLimit() = 0;

    // Asked before quitting while a tunnel is up: "Салгаад гарах", "Салгахгүй гарах" or
    // "Болих" (also Escape and a click outside).
    virtual QCoro::Task<QuitChoice> askQuitWhileConnected() = 0;
};

} // namespace tirvo
