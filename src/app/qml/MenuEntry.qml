import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// One row of the menu sheet: a symbol, a title and an optional second line.
ItemDelegate {
    id: entry

    property string symbol
    property string title
    property string subtitle
    property bool interactive: true

    signal activated()

    Layout.fillWidth: true
    focusPolicy: interactive ? Qt.StrongFocus : Qt.NoFocus
    hoverEnabled: interactive
    down: interactive && pressed
    leftPadding: 24
    rightPadding: 24
    topPadding: 12
    bottomPadding: 12
    Accessible.name: title
    Accessible.description: subtitle

    onClicked: if (interactive) entry.activated()
    Keys.onReturnPressed: if (interactive) entry.activated()
    Keys.onEnterPressed: if (interactive) entry.activated()

    contentItem: RowLayout {
        spacing: 20
        Text {
            text: entry.symbol
            font.family: AppTheme.iconFont
            font.pixelSize: 24
            color: "#FFFFFF"
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: entry.title
                font.pixelSize: 16
                color: "#FFFFFF"
                elide: Text.ElideRight
            }
            Label {
                Layout.fillWidth: true
                visible: entry.subtitle.length > 0
                text: entry.subtitle
                font.pixelSize: 13
                color: Qt.rgba(1, 1, 1, 0.6)
            }
        }
    }

    background: Rectangle {
        color: entry.visualFocus ? Qt.rgba(1, 1, 1, 0.08) : (entry.down ? Qt.rgba(1, 1, 1, 0.06) : "transparent")
        border.color: entry.visualFocus ? AppTheme.focusRing : "transparent"
        border.width: 2
    }
}
