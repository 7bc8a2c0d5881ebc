import QtQuick
import QtQuick.Controls
import Tirvo

// A small rounded button: "Устгах" in the devices sheet, and the picker's order chips, which
// are `checkable` and filled while `active`. The devices sheet draws its inert "Идэвхтэй" with
// the same look but as a label (see DevicesSheet), since a screen reader meets a button here.
AbstractButton {
    id: chip

    property string label
    property bool active: false
    // Whether a tap does something now.
    property bool tappable: false

    readonly property color accent: "#7B61FF"

    implicitWidth: implicitContentWidth + 28
    implicitHeight: 32
    focusPolicy: active && !tappable ? Qt.NoFocus : Qt.StrongFocus
    hoverEnabled: tappable
    Accessible.name: label

    // Return and Enter press it too, as Space does.
    Keys.onReturnPressed: chip.clicked()
    Keys.onEnterPressed: chip.clicked()

    contentItem: Text {
        text: chip.label
        font.pixelSize: 13
        font.weight: Font.DemiBold
        color: chip.active && !chip.tappable ? Qt.rgba(0x7B / 255, 0x61 / 255, 1, 0.8) : chip.accent
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Rectangle {
        radius: height / 2
        color: chip.active ? Qt.rgba(0x7B / 255, 0x61 / 255, 1, 0.2)
                           : (chip.tappable && chip.pressed ? Qt.rgba(0x7B / 255, 0x61 / 255, 1, 0.15) : "transparent")
        border.width: chip.visualFocus ? 2 : 1
        border.color: chip.visualFocus ? AppTheme.focusRing
                                       : (chip.tappable || chip.active ? chip.accent : Qt.rgba(0x7B / 255, 0x61 / 255, 1, 0.5))
    }
}
