import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tirvo

// A filled button of the theme: violet, fully rounded ends, a white ring while busy.
Button {
    id: button

    property bool busy: false
    // It had the keyboard's focus ring when it was last enabled.
    property bool keyboardFocusHeld: false

    enabled: !busy
    flat: true
    font.pixelSize: 16
    font.weight: Font.DemiBold

    contentItem: Label {
        text: button.text
        font: button.font
        color: "#FFFFFF"
        opacity: button.busy ? 0 : 1
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    BusyIndicator {
        objectName: "buttonProgress"
        anchors.centerIn: parent
        visible: button.busy
        running: button.busy
        width: 28
        height: 28
        Material.accent: "#FFFFFF"
        Accessible.name: "Ачаалж байна…"
    }

    Accessible.name: text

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

    background: Rectangle {
        implicitHeight: 52
        radius: AppTheme.buttonRadius
        color: AppTheme.primary
        opacity: button.enabled ? 1.0 : 0.4

        Rectangle {
            anchors.fill: parent
            anchors.margins: -4
            radius: parent.radius + 4
            color: "transparent"
            border.color: AppTheme.focusRing
            border.width: 2
            visible: button.visualFocus
        }
    }
}
