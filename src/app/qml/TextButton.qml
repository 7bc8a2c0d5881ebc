import QtQuick
import QtQuick.Controls
import Tirvo

// The dialogs' quiet answer beside or below a FilledButton ("Хаах", "Болих", "Буцах"): a flat
// button with its label only, and the keyboard's focus ring round its face.
Button {
    id: button

    flat: true
    font.pixelSize: 16
    font.capitalization: Font.MixedCase
    Accessible.name: text

    // Return and Enter press it too, as Space does.
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()

    Rectangle {
        x: button.leftInset
        y: button.topInset
        width: button.width - button.leftInset - button.rightInset
        height: button.height - button.topInset - button.bottomInset
        radius: height / 2
        color: "transparent"
        border.color: AppTheme.focusRing
        border.width: 2
        visible: button.visualFocus
    }
}
