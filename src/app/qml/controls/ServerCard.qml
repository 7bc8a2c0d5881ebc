import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// The chosen server: flag, name, tunnel address, and a chevron when the picker can open.
FocusScope {
    id: card

    required property VpnScreenController controller
    // The session's servers; none until the controller has found its connection.
    readonly property ServerListModel servers: controller.servers
    readonly property bool tappable: servers !== null && servers.hasServers
    readonly property string serverName: servers ? servers.selectedName : ""

    objectName: "serverCard"
    implicitHeight: 76
    activeFocusOnTab: tappable
    Accessible.role: Accessible.Button
    Accessible.name: "Сервер сонгох: " + serverName
    Accessible.description: controller.addressLine
    Accessible.onPressAction: open()

    function open() {
        if (tappable)
            controller.showServerPicker()
    }

    Keys.onSpacePressed: open()
    Keys.onReturnPressed: open()
    Keys.onEnterPressed: open()

    Rectangle {
        anchors.fill: parent
        radius: 18
        color: Qt.rgba(1, 1, 1, tapArea.containsMouse && card.tappable ? 0.10 : 0.07)
        border.color: card.activeFocus ? AppTheme.focusRing : Qt.rgba(1, 1, 1, 0.08)
        border.width: card.activeFocus ? 2 : 1
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 14

        ServerCountryFlag {
            objectName: "cardFlag"
            size: 48
            glyph: card.servers ? card.servers.selectedFlag : ""
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "serverName"
                Layout.fillWidth: true
                text: card.serverName
                font.pixelSize: 17
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                color: "#FFFFFF"
            }
            Label {
                objectName: "addressLine"
                Layout.fillWidth: true
                text: card.controller.addressLine
                font.pixelSize: 13
                color: Qt.rgba(1, 1, 1, 0.6)
                elide: Text.ElideRight
            }
        }

        Rectangle {
            objectName: "chevron"
            visible: card.tappable
            width: 32
            height: 32
            radius: 16
            color: Qt.rgba(1, 1, 1, 0.10)
            Text {
                anchors.centerIn: parent
                text: AppTheme.iconChevronRight
                font.family: AppTheme.iconFont
                font.pixelSize: 22
                color: "#FFFFFF"
            }
        }
    }

    MouseArea {
        id: tapArea
        anchors.fill: parent
        hoverEnabled: true
        enabled: card.tappable
        cursorShape: card.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: card.open()
    }
}
