import QtQuick
import QtQuick.Controls
import Tirvo

// A round icon button (Material Icons glyph) with a visible keyboard-focus ring; its tooltip
// is also its accessible name.
ToolButton {
    id: button

    property string tip
    // It had the keyboard's focus ring when it was last enabled.
    property bool keyboardFocusHeld: false

    font.family: AppTheme.iconFont
    font.pixelSize: 24
    ToolTip.visible: tip.length > 0 && (hovered || visualFocus)
    ToolTip.text: tip
    ToolTip.delay: 400
    Accessible.name: tip

    // Return and Enter press it too, as Space does.
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()

    // Disabled for a while (a request running), it loses the keyboard, and Qt hands it back
    // once it is enabled again; the ring comes back too when the keyboard had brought it.
    onVisualFocusChanged: if (enabled) keyboardFocusHeld = visualFocus
    onEnabledChanged: {
        if (!enabled)
            return
        if (keyboardFocusHeld && activeFocus)
            focusReason = Qt.TabFocusReason
        else
            keyboardFocusHeld = false
    }

    // Shaded while hovered and pressed, as the style does, but without its ripple: the
    // software scene graph draws the ripple at the window's top left corner, where it stays.
    background: Rectangle {
        implicitWidth: 48
        implicitHeight: 48
        radius: width / 2
        color: button.down ? Qt.rgba(1, 1, 1, 0.16) : button.hovered ? Qt.rgba(1, 1, 1, 0.08) : "transparent"
    }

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
