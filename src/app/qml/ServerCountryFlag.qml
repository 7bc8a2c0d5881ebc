import QtQuick
import Tirvo

// The round flag badge of a server: the glyph (regional indicators, or a globe) on #2A2060
// with a white rim and a soft shadow.
Item {
    id: badge

    // The flag glyph, as ServerCountry derives it from the server's name.
    property string glyph
    property real size: 48

    width: size
    height: size

    SoftShadow {
        circleRadius: badge.size / 2
        blur: 4
        offsetY: 1
        color: Qt.rgba(0, 0, 0, 0.4)
    }

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "#2A2060"
        border.color: "#FFFFFF"
        border.width: 2
    }

    Text {
        objectName: "flagGlyph"
        anchors.centerIn: parent
        text: badge.glyph
        font.family: "Noto Color Emoji"
        font.pixelSize: 0.62 * badge.size
        lineHeight: 1.0
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
