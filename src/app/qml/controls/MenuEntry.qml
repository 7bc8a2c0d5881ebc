import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// One row of the menu sheet: a symbol, a title, an optional second line and, for a setting,
// its switch at the end (the whole row switches it). A screen reader meets an action as a
// button and a setting as a check box with its state; the line that only informs (the
// e-mail) as its two texts. These come from the button itself: Qt sets a control's role
// from its type once a screen reader asks, whatever the view said.
AbstractButton {
    id: entry

    property string symbol
    property string title
    property string subtitle
    property bool interactive: true
    property bool switchable: false
    property bool switchedOn: false

    signal activated()

    Layout.fillWidth: true
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    focusPolicy: interactive ? Qt.StrongFocus : Qt.NoFocus
    hoverEnabled: interactive
    down: interactive && pressed
    leftPadding: 24
    rightPadding: 24
    topPadding: 12
    bottomPadding: 12
    checkable: switchable
    checked: switchedOn
    Accessible.name: title
    Accessible.description: subtitle
    Accessible.ignored: !interactive

    onClicked: {
        // A click toggles `checked` by itself; the setting alone says what it is.
        if (switchable)
            checked = Qt.binding(() => entry.switchedOn)
        if (interactive)
            entry.activated()
    }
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
                wrapMode: Text.Wrap
            }
        }
        // The setting's switch, drawn here: the style's own handle is a layered shadow
        // effect, which the software scene graph leaves out. The row takes the click and
        // the keys: one focus stop, one way to switch.
        Item {
            objectName: entry.objectName + "Switch"
            property bool checked: entry.switchedOn
            visible: entry.switchable
            implicitWidth: 40
            implicitHeight: 24
            Rectangle {
                anchors.centerIn: parent
                width: 36
                height: 14
                radius: 7
                color: parent.checked ? Qt.rgba(0.48, 0.38, 1, 0.6) : Qt.rgba(1, 1, 1, 0.3)
            }
            Rectangle {
                width: 20
                height: 20
                radius: 10
                anchors.verticalCenter: parent.verticalCenter
                x: parent.checked ? parent.width - width : 0
                color: parent.checked ? AppTheme.secondary : "#E0E0E0"
                Behavior on x { NumberAnimation { duration: 120 } }
            }
        }
    }

    background: Rectangle {
        color: entry.visualFocus ? Qt.rgba(1, 1, 1, 0.08) : (entry.down ? Qt.rgba(1, 1, 1, 0.06) : "transparent")
        border.color: entry.visualFocus ? AppTheme.focusRing : "transparent"
        border.width: 2
    }
}
