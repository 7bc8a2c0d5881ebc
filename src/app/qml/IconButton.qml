import QtQuick
import QtQuick.Controls
import Tirvo

// A round icon button (Material Icons glyph) with a visible keyboard-focus ring; its tooltip
// is also its accessible name.
ToolButton {
    id: button

    property string tip

    font.family: AppTheme.iconFont
    font.pixelSize: 24
    ToolTip.visible: tip.length > 0 && (hovered || visualFocus)
    ToolTip.text: tip
    ToolTip.delay: 400
    Accessible.name: tip

    Rectangle {
        anchors.centerIn: parent
        width: Math.min(parent.width, parent.height) - 4
        height: width
        radius: width / 2
        color: "transparent"
        border.color: AppTheme.focusRing
        border.width: 2
        visible: button.visualFocus
    }
}
