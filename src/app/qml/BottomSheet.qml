import QtQuick
import QtQuick.Controls
import Tirvo

// A modal sheet rising from the bottom edge, rounded at the top. A click outside it or
// Escape closes it; `sheetColor` and `cornerRadius` give its look.
Popup {
    id: sheet

    property color sheetColor: AppTheme.sheetBackground
    property real cornerRadius: 20

    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    x: 0
    y: parent ? parent.height - height : 0
    width: parent ? parent.width : 400
    padding: 0

    Overlay.modal: Rectangle {
        color: "#80000000"
    }

    enter: Transition {
        NumberAnimation { property: "y"; from: sheet.parent ? sheet.parent.height : 0; duration: 180; easing.type: Easing.OutCubic }
    }

    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: sheet.cornerRadius
            color: sheet.sheetColor
        }
        // Square bottom corners.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: sheet.cornerRadius
            color: sheet.sheetColor
        }
    }
}
