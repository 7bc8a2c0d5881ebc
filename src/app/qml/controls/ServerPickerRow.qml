import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// One server in the picker: flag, name (with a check when chosen), load label and icon, and
// the round trip ("42 ms", grey "—" while unknown or unreachable; "VPN-ээр" when measured
// through the tunnel). The list's model gives each row its roles.
ItemDelegate {
    id: row

    required property var serverId
    required property string name
    required property string flag
    required property bool selected
    required property string loadLabel
    required property color loadColor
    required property real latency
    required property string latencyText
    required property bool throughTunnel

    signal chosen()

    objectName: "pickerRow"
    height: 76
    padding: 14
    // The list hands the keyboard from row to row; a row is no Tab stop of its own.
    focusPolicy: Qt.NoFocus
    Accessible.name: row.name + (row.selected ? ", сонгосон" : "")
    Accessible.description: row.loadLabel + ", " + row.latencyText + (row.throughTunnel ? ", VPN-ээр хэмжсэн" : "")

    onClicked: row.chosen()
    Keys.onReturnPressed: row.chosen()
    Keys.onEnterPressed: row.chosen()
    Keys.onSpacePressed: row.chosen()

    background: Rectangle {
        radius: 16
        color: row.selected ? Qt.rgba(0x7B / 255, 0x61 / 255, 1, 0.18) : AppTheme.pickerRow
        border.width: row.selected || row.visualFocus ? (row.visualFocus ? 2 : 1) : 0
        border.color: row.visualFocus ? AppTheme.focusRing : Qt.rgba(0x7B / 255, 0x61 / 255, 1, 0.6)
    }

    RowLayout {
        anchors.fill: parent
        anchors.margins: row.padding
        spacing: 14

        ServerCountryFlag {
            size: 48
            glyph: row.flag
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4

            // The name as wide as it is, short of the check; cut with an ellipsis beyond.
            Item {
                Layout.fillWidth: true
                implicitHeight: nameLabel.implicitHeight
                Label {
                    id: nameLabel
                    objectName: "rowName"
                    width: Math.min(implicitWidth, parent.width - (row.selected ? 24 : 0))
                    text: row.name
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: "#FFFFFF"
                }
                Text {
                    objectName: "rowCheck"
                    anchors.left: nameLabel.right
                    anchors.leftMargin: 6
                    anchors.verticalCenter: nameLabel.verticalCenter
                    visible: row.selected
                    text: AppTheme.iconCheckCircle
                    font.family: AppTheme.iconFont
                    font.pixelSize: 18
                    color: "#4CAF50"
                }
            }

            RowLayout {
                spacing: 6
                Label {
                    objectName: "rowLoad"
                    text: row.loadLabel
                    font.pixelSize: 13
                    color: Qt.rgba(1, 1, 1, 0.54)
                }
                Text {
                    objectName: "rowLoadIcon"
                    text: AppTheme.iconPeople
                    font.family: AppTheme.iconFont
                    font.pixelSize: 16
                    color: row.loadColor
                }
                Rectangle {
                    Layout.leftMargin: 4
                    Layout.rightMargin: 4
                    width: 3
                    height: 3
                    radius: 1.5
                    color: Qt.rgba(1, 1, 1, 0.3)
                }
                Label {
                    objectName: "rowLatency"
                    text: row.latencyText
                    font.pixelSize: 13
                    color: row.latency >= 0 ? Qt.rgba(1, 1, 1, 0.54) : Qt.rgba(1, 1, 1, 0.3)
                }
                Label {
                    objectName: "rowThroughTunnel"
                    visible: row.throughTunnel
                    text: "VPN-ээр"
                    font.pixelSize: 11
                    color: Qt.rgba(0xB7 / 255, 0x94 / 255, 0xF6 / 255, 0.8)
                }
            }
        }
    }
}
