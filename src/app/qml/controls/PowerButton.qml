import QtQuick
import Tirvo

// The power button in its 200-high area, with the pulse rings behind it. Everything it
// shows comes from the controller; a tap (or Space/Enter) reaches it only when allowed.
FocusScope {
    id: area

    required property VpnScreenController controller
    readonly property bool active: controller.active
    readonly property bool mayTap: controller.powerEnabled

    objectName: "powerArea"
    implicitHeight: 200
    implicitWidth: 200
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    // What a press does; the stage line above the clock says where the tunnel is.
    Accessible.name: controller.connected ? "Салгах" : "Холбогдох"
    Accessible.description: controller.stageLabel
    Accessible.onPressAction: area.tap()

    function tap() {
        if (mayTap)
            controller.toggleConnection()
    }

    Keys.onSpacePressed: tap()
    Keys.onReturnPressed: tap()
    Keys.onEnterPressed: tap()

    // Wide enough for the outer ring (radius 125 and its smoothed edge); not clipped by the area.
    PulseRings {
        id: pulse
        objectName: "pulseRings"
        anchors.centerIn: parent
        width: 256
        height: 256
        running: area.controller.pulseRunning
        paused: area.controller.pulsePaused
        visible: area.active
    }

    Item {
        id: button
        objectName: "powerButton"
        anchors.centerIn: parent
        width: 110
        height: 110

        readonly property color from: area.active ? "#B8A0FF" : "#8B7AB8"
        readonly property color to: area.active ? "#7B61FF" : "#5E4F9A"

        PowerDisc {
            anchors.centerIn: parent
            width: implicitWidth
            height: implicitHeight
            radius: 55
            from: button.from
            to: button.to
            shadowBlur: 18
            shadowOffsetY: 6
            shadowColor: Qt.rgba(0.48, 0.38, 1.0, 0.45)
        }

        ProgressRing {
            objectName: "powerProgress"
            anchors.fill: parent
            anchors.margins: 32
            strokeWidth: 3
            color: "#FFFFFF"
            visible: area.controller.powerShowsProgress
        }

        Text {
            objectName: "powerSymbol"
            anchors.centerIn: parent
            visible: !area.controller.powerShowsProgress
            text: AppTheme.iconPower
            font.family: AppTheme.iconFont
            font.pixelSize: area.controller.connected ? 52 : 48
            color: "#FFFFFF"
        }

        // The keyboard focus, drawn around the button.
        Rectangle {
            anchors.fill: parent
            anchors.margins: -5
            radius: width / 2
            color: "transparent"
            border.color: AppTheme.focusRing
            border.width: 2
            visible: area.activeFocus
        }

        MouseArea {
            objectName: "powerTapArea"
            anchors.fill: parent
            cursorShape: area.mayTap ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: area.tap()
        }
    }
}
