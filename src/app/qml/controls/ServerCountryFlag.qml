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

    // The picture of the glyph: its two regional indicators' letters, else the globe.
    Image {
        visible: AppTheme.flagPictures
        anchors.centerIn: parent
        width: 0.84 * badge.size
        height: width
        sourceSize.width: 96
        sourceSize.height: 96
        smooth: true
        mipmap: true
        source: {
            if (!AppTheme.flagPictures)
                return ""
            const g = badge.glyph
            const first = g.codePointAt(0) - 0x1F1A5
            const second = g.length === 4 ? g.codePointAt(2) - 0x1F1A5 : 0
            const letters = first >= 65 && first <= 90 && second >= 65 && second <= 90
                    ? String.fromCharCode(first, second).toLowerCase() : "globe"
            return "qrc:/tirvo/flags/" + letters + ".png"
        }
    }

    Text {
        objectName: "flagGlyph"
        visible: !AppTheme.flagPictures
        anchors.centerIn: parent
        text: badge.glyph
        // Not asked for where pictures stand in: a colour font the system cannot draw is no
        // font to make an engine for.
        font.family: AppTheme.flagPictures ? "" : "Noto Color Emoji"
        font.pixelSize: 0.62 * badge.size
        lineHeight: 1.0
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
