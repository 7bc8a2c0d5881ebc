pragma Singleton
import QtQuick

// The application's one palette and component metrics.
QtObject {
    readonly property color windowBackground: "#0B1228"
    readonly property color primary: "#7B61FF"
    readonly property color primaryText: "#000000"
    readonly property color secondary: "#B794F6"
    readonly property color error: "#FF6B6B"
    readonly property color surface: "#1A1035"
    readonly property color surfaceText: "#FFFFFF"
    readonly property color background: "#121212"

    readonly property color fieldFill: "#000000"
    readonly property color fieldHint: "#9E9E9E"
    readonly property color fieldOutline: "#3A3A3A"
    readonly property real fieldRadius: 14
    readonly property real buttonRadius: 28
    readonly property color progress: "#B794F6"
    readonly property color noticeBackground: "#1A1035"
    readonly property real noticeRadius: 12

    // Material Icons code points
    readonly property string iconMail: "\ue158"
    readonly property string iconLock: "\ue897"
    readonly property string iconVisibility: "\ue8f4"
    readonly property string iconVisibilityOff: "\ue8f5"
    readonly property string iconFont: "Material Icons"
}
