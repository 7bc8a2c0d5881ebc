import QtQuick
import QtQuick.Layouts
import Tirvo

// The main screen's menu: the e-mail line, three actions and the way to the settings. Whether
// the actions respond is fixed when the sheet is built; they look the same either way. The
// settings open whatever the connection is doing.
BottomSheet {
    id: menu

    property string email
    property bool actionsEnabled: true
    property bool hasSettings: false

    objectName: "menuSheet"
    title: "Цэс"
    topPadding: 12
    bottomPadding: 12

    function choose(value) {
        if (actionsEnabled)
            finishWith(value)
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0

        // The arrows step through the actions as Tab and Shift+Tab do.
        Keys.onDownPressed: menu.stepFocus(true)
        Keys.onUpPressed: menu.stepFocus(false)

        MenuEntry {
            objectName: "menuEmail"
            symbol: AppTheme.iconPerson
            title: menu.email
            subtitle: "Имэйл"
            interactive: false
        }
        MenuEntry {
            id: devices
            objectName: "menuDevices"
            symbol: AppTheme.iconDevices
            title: "Миний төхөөрөмжүүд"
            focus: true
            onActivated: menu.choose(Dialogs.Devices)
        }
        MenuEntry {
            objectName: "menuReload"
            symbol: AppTheme.iconRefresh
            title: "Сервер шинэчлэх"
            onActivated: menu.choose(Dialogs.Reload)
        }
        MenuEntry {
            objectName: "menuSettings"
            visible: menu.hasSettings
            symbol: AppTheme.iconSettings
            title: "Тохиргоо"
            onActivated: menu.finishWith(Dialogs.Settings)
        }
        MenuEntry {
            objectName: "menuLogout"
            symbol: AppTheme.iconLogout
            title: "Гарах"
            onActivated: menu.choose(Dialogs.Logout)
        }
    }

    Component.onCompleted: open()
    onOpened: if (openedFromKeyboard) AppTheme.showKeyboardFocus(devices)
}
