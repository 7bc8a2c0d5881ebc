import QtQuick
import QtQuick.Shapes

// A soft round shadow: a disc of `color` whose edge fades out over `blur`, centred on its
// item and `offsetY` lower. Drawn with a radial gradient, so every scene graph backend shows it.
Shape {
    id: shadow

    property real circleRadius: 24
    property real blur: 4
    property color color: Qt.rgba(0, 0, 0, 0.4)
    property real offsetY: 1

    readonly property real outer: circleRadius + blur

    width: 2 * outer
    height: 2 * outer
    anchors.centerIn: parent
    anchors.verticalCenterOffset: offsetY
    z: -1

    ShapePath {
        strokeWidth: -1
        strokeColor: "transparent"
        fillGradient: RadialGradient {
            centerX: shadow.outer
            centerY: shadow.outer
            centerRadius: shadow.outer
            focalX: shadow.outer
            focalY: shadow.outer
            GradientStop { position: 0; color: shadow.color }
            GradientStop { position: Math.max(0, (shadow.circleRadius - shadow.blur) / shadow.outer); color: shadow.color }
            GradientStop { position: 1; color: Qt.rgba(shadow.color.r, shadow.color.g, shadow.color.b, 0) }
        }
        PathAngleArc {
            centerX: shadow.outer
            centerY: shadow.outer
            radiusX: shadow.outer
            radiusY: shadow.outer
            startAngle: 0
            sweepAngle: 360
        }
    }
}
