import QtQuick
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

        MenuEntry {
            objectName: "menuEmail"
            symbol: AppTheme.iconPerson
            title: menu.email
            subtitle: "Имэйл"
            interactive: false
        }
        MenuEntry {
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

    onClosed: {
        uiHost.answerMenu(request, choice)
        destroy()
    }
}
