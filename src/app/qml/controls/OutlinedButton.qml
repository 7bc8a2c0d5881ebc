import QtQuick
import QtQuick.Controls
import Tirvo

// The quiet partner of FilledButton: same shape and size, outlined instead of filled.
Button {
    id: button

    flat: true
    font.pixelSize: 16
    font.capitalization: Font.MixedCase
    Accessible.name: text

    // Return and Enter press it too, as Space does.
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()

    background: Rectangle {
        implicitHeight: 52
        radius: AppTheme.buttonRadius
        color: "transparent"
        border.width: button.visualFocus ? 2 : 1
        border.color: button.visualFocus ? AppTheme.focusRing : Qt.rgba(1, 1, 1, 0.3)
    }
}
