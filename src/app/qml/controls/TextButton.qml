import QtQuick
import QtQuick.Controls
import Tirvo

// The dialogs' quiet answer beside or below a FilledButton ("Хаах", "Болих", "Буцах"): a flat
// button with its label only. Its face, a pill like its partner's, shows only when pointed at,
// pressed, or given the keyboard (then with the focus ring round it).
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
        implicitWidth: 64
        implicitHeight: 48
        radius: height / 2
        color: button.down ? Qt.rgba(1, 1, 1, 0.16)
                           : button.hovered || button.visualFocus ? Qt.rgba(1, 1, 1, 0.08) : "transparent"
        border.color: AppTheme.focusRing
        border.width: button.visualFocus ? 2 : 0
    }
}
