import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// "Тохиргоо": the user's settings, each a row that switches in place and counts at once (the
// kill switch from the next connect). Opened from the menu and from the tray.
BottomSheet {
    id: sheet

    required property UserSettings settings

    objectName: "settingsSheet"
    title: "Тохиргоо"
    topPadding: 12
    bottomPadding: 12

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0

        Keys.onDownPressed: sheet.stepFocus(true)
        Keys.onUpPressed: sheet.stepFocus(false)

        Label {
            objectName: "settingsTitle"
            Layout.leftMargin: 24
            Layout.topMargin: 4
            Layout.bottomMargin: 8
            text: "Тохиргоо"
            font.pixelSize: 18
            font.bold: true
            color: "#FFFFFF"
            Accessible.role: Accessible.Heading
        }
        MenuEntry {
            id: killSwitch
            objectName: "settingsKillSwitch"
            symbol: AppTheme.iconSecurity
            title: "Интернэт хамгаалалт"
            subtitle: "VPN тасарвал интернэтийг хаана"
            switchable: true
            switchedOn: sheet.settings.killSwitch
            focus: true
            onActivated: sheet.settings.killSwitch = !sheet.settings.killSwitch
        }
        MenuEntry {
            objectName: "settingsStartWithDesktop"
            visible: sheet.settings.canStartWithDesktop
            symbol: AppTheme.iconLogin
            title: "Нэвтрэхэд эхлэх"
            subtitle: "Компьютерт нэвтрэхэд далд эхэлнэ"
            switchable: true
            switchedOn: sheet.settings.startWithDesktop
            onActivated: sheet.settings.startWithDesktop = !sheet.settings.startWithDesktop
        }
        MenuEntry {
            objectName: "settingsConnectWhenStarted"
            symbol: AppTheme.iconBolt
            title: "Эхлэхэд холбогдох"
            subtitle: "Сонгосон серверт автоматаар холбогдоно"
            switchable: true
            switchedOn: sheet.settings.connectWhenStarted
            onActivated: sheet.settings.connectWhenStarted = !sheet.settings.connectWhenStarted
        }
    }

    Component.onCompleted: open()
    onOpened: if (openedFromKeyboard) AppTheme.showKeyboardFocus(killSwitch)
}
