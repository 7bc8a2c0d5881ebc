#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tirvo::dialogs {

Q_NAMESPACE
QML_NAMED_ELEMENT(Dialogs)

// Every dialog and sheet a flow can ask for. A kind's name is the name of its view's file
// ("QuitDialog" is QuitDialog.qml): a new dialog is its view, its value here, and its answer
// in the scripted host of the tests.
enum class Kind {
    SubscriptionDialog,   // the subscription prompt; answers a SubscriptionChoice
    ServerPickerSheet,    // the server picker over the servers model; answers a server id
    MenuSheet,            // the main screen's menu; answers a MenuChoice
    DevicesSheet,         // the devices sheet; answers nothing
    ConfirmRemovalDialog, // "<name> устгах уу?"; answers true for "Устгах"
    DeviceLimitDialog,    // the device-limit prompt; answers true for "Миний төхөөрөмжүүд"
    QuitDialog,           // asked before quitting with a tunnel up; answers a QuitChoice
    SettingsSheet,        // "Тохиргоо": the user's settings, switched in place; answers nothing
};
Q_ENUM_NS(Kind)

// How the subscription prompt was closed.
enum class SubscriptionChoice {
    Close,     // "Хаах", Escape or a click outside
    Subscribe, // "Захиалах"
};
Q_ENUM_NS(SubscriptionChoice)

// What the main screen's menu sheet was closed with.
enum class MenuChoice {
    Dismissed, // closed without an action (or with inert actions)
    Devices,   // "Миний төхөөрөмжүүд"
    Reload,    // "Сервер шинэчлэх"
    Logout,    // "Гарах"
    Settings,  // "Тохиргоо"; taken whether or not the actions respond
};
Q_ENUM_NS(MenuChoice)

// What the question before quitting with a tunnel up was answered with.
enum class QuitChoice {
    Cancel,            // "Болих", Escape or a click outside
    DisconnectAndQuit, // "Салгаад гарах"
    QuitKeepingTunnel, // "Салгахгүй гарах"
};
Q_ENUM_NS(QuitChoice)

} // namespace tirvo::dialogs
