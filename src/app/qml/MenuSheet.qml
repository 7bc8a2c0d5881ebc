import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// The main screen's menu: the e-mail line and three actions. Whether the actions respond is
// fixed when the sheet is built; they look the same either way.
BottomSheet {
    id: menu

    required property QmlUiHost uiHost
    property int request
    property string email
    property bool actionsEnabled: true
    property int choice: 0 // MenuChoice: 0 dismissed, 1 devices, 2 reload, 3 logout

    objectName: "menuSheet"
    topPadding: 12
    bottomPadding: 12

    function step(forward) {
        const window = ApplicationWindow.window
        const current = window ? window.activeFocusItem : null
        if (current)
            AppTheme.showKeyboardFocus(current.nextItemInFocusChain(forward))
    }

    function choose(value) {
        if (!actionsEnabled)
            return
        choice = value
        close()
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0

        // The arrows step through the actions as Tab and Shift+Tab do.
        Keys.onDownPressed: menu.step(true)
        Keys.onUpPressed: menu.step(false)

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
            onActivated: menu.choose(1)
        }
        MenuEntry {
            objectName: "menuReload"
            symbol: AppTheme.iconRefresh
            title: "Сервер шинэчлэх"
            onActivated: menu.choose(2)
        }
        MenuEntry {
            objectName: "menuLogout"
            symbol: AppTheme.iconLogout
            title: "Гарах"
            onActivated: menu.choose(3)
        }
    }

    Component.onCompleted: open()
    onOpened: if (openedFromKeyboard) AppTheme.showKeyboardFocus(devices)

    onClosed: {
        returnFocus()
        uiHost.answerMenu(request, choice)
        destroy()
    }
}
