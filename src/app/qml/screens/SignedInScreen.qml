import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// The main screen: header with the menu, stage label, connection clock, traffic, message
// line, server card and the power button, over the backdrop. It draws the controller's
// state and calls its actions; it decides nothing itself.
Item {
    id: screen

    required property AppRootController root
    readonly property alias controller: controller
    // The connection's clock and rates; none until the controller has found its connection.
    readonly property SessionClock sessionClock: controller.sessionClock
    // Room kept free at the bottom, always: a transient notice floats there, clear of the
    // power button, and the power button stays where the pointer found it as notices come
    // and go.
    readonly property real bottomInset: AppTheme.noticeRoom

    objectName: "signedInScreen"

    VpnScreenController {
        id: controller
        objectName: "vpnScreenController"
        root: screen.root
        windowVisible: windowWatch.shown
    }

    WindowWatch {
        id: windowWatch
        window: screen.Window.window
    }

    // Start-up, or a first fetch still running: one ring in the middle, nothing else.
    ProgressRing {
        objectName: "loadingRing"
        anchors.centerIn: parent
        width: 40
        height: 40
        color: AppTheme.progress
        strokeWidth: 4
        visible: controller.loadingOnly
    }

    Flickable {
        id: scroller
        objectName: "mainContent"
        anchors.fill: parent
        visible: !controller.loadingOnly
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 32 + screen.bottomInset)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {
            Accessible.name: "Гүйлгэх"
        }

        ColumnLayout {
            id: column
            x: 16
            y: 8
            width: scroller.width - 32
            height: scroller.contentHeight - 24 - screen.bottomInset
            spacing: 0

            // Header: the menu button at the start.
            RowLayout {
                Layout.fillWidth: true
                IconButton {
                    objectName: "menuButton"
                    text: AppTheme.iconApps
                    font.pixelSize: 26
                    tip: "Цэс"
                    onClicked: controller.openMenu()
                }
                Item { Layout.fillWidth: true }
            }

            Label {
                objectName: "stageLabel"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 24
                text: controller.stageLabel
                font.pixelSize: 16
                color: Qt.rgba(1, 1, 1, 0.7)
            }

            Label {
                objectName: "clock"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                text: screen.sessionClock ? screen.sessionClock.elapsedText : ""
                font.pixelSize: 48
                font.bold: true
                font.letterSpacing: 2
                color: "#FFFFFF"
            }

            // Traffic: two equal halves with a thin divider.
            RowLayout {
                objectName: "trafficRow"
                Layout.fillWidth: true
                Layout.topMargin: 24
                spacing: 0

                TrafficColumn {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    objectName: "downloadColumn"
                    icon: AppTheme.iconArrowDown
                    label: "Татах"
                    value: screen.sessionClock ? screen.sessionClock.downloadText : ""
                }
                Rectangle {
                    Layout.preferredWidth: 1
                    Layout.preferredHeight: 48
                    color: Qt.rgba(1, 1, 1, 0.15)
                }
                TrafficColumn {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    objectName: "uploadColumn"
                    icon: AppTheme.iconArrowUp
                    label: "Илгээх"
                    value: screen.sessionClock ? screen.sessionClock.uploadText : ""
                }
            }

            Item {
                Layout.fillHeight: true
                Layout.minimumHeight: 16
            }

            Label {
                objectName: "messageLine"
                Layout.fillWidth: true
                Layout.bottomMargin: controller.blocking ? 0 : 12
                visible: controller.error.length > 0
                text: controller.error
                color: AppTheme.messageText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }

            // While the kill switch blocks, the way out that is not a new connection.
            TextButton {
                objectName: "stopBlockingButton"
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 4
                visible: controller.blocking
                text: "Салгах"
                onClicked: controller.stopBlocking()
            }

            ServerCard {
                Layout.fillWidth: true
                Layout.leftMargin: 4
                Layout.rightMargin: 4
                controller: controller
            }

            PowerButton {
                Layout.fillWidth: true
                Layout.preferredHeight: 200
                Layout.topMargin: 8
                controller: controller
            }
        }
    }
}
