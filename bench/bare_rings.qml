import QtQuick
import QtQuick.Shapes

// Three rings of the client's size and period, animated the plain QML way; with `backdrop`,
// over a full-window gradient like the client's (a reference: under a software rasteriser
// every frame repaints the whole window).
Window {
    id: root
    property bool backdrop: false

    width: 420
    height: 780
    visible: true
    title: "bare rings"
    color: "#1A1433"

    Rectangle {
        anchors.fill: parent
        visible: root.backdrop
        gradient: Gradient {
            GradientStop { position: 0; color: "#2A1B5E" }
            GradientStop { position: 1; color: "#0B1228" }
        }
    }

    property real progress
    NumberAnimation on progress { from: 0; to: 1; duration: 2000; loops: Animation.Infinite }

    function phase(i: int): real { return (root.progress + 0.33 * i) % 1 }

    Shape {
        x: 110; y: 290; width: 200; height: 200
        ShapePath {
            strokeWidth: 1.5; fillColor: "transparent"
            strokeColor: Qt.rgba(0.72, 0.63, 1, 0.6 * (1 - root.phase(0)))
            PathAngleArc { centerX: 100; centerY: 100; radiusX: 55 + 70 * root.phase(0); radiusY: radiusX; sweepAngle: 360 }
        }
        ShapePath {
            strokeWidth: 1.5; fillColor: "transparent"
            strokeColor: Qt.rgba(0.72, 0.63, 1, 0.6 * (1 - root.phase(1)))
            PathAngleArc { centerX: 100; centerY: 100; radiusX: 55 + 70 * root.phase(1); radiusY: radiusX; sweepAngle: 360 }
        }
        ShapePath {
            strokeWidth: 1.5; fillColor: "transparent"
            strokeColor: Qt.rgba(0.72, 0.63, 1, 0.6 * (1 - root.phase(2)))
            PathAngleArc { centerX: 100; centerY: 100; radiusX: 55 + 70 * root.phase(2); radiusY: radiusX; sweepAngle: 360 }
        }
    }
}
