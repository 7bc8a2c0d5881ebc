pragma Singleton
import QtQuick
import QtQuick.Templates as T

// The application's one palette and component metrics, and how keyboard focus is shown.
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
    // The room kept free at the bottom of a screen for a notice of up to two lines and its
    // margin, shown or not: nothing is laid out again (nothing moves) as one comes and goes.
    readonly property real noticeRoom: 96

    readonly property color focusRing: "#B794F6"
    readonly property color messageText: "#FF8A8A"
    readonly property color pickerBackground: "#1A1340"
    readonly property color pickerRow: "#16112E"
    readonly property color sheetBackground: "#1A1035"

    // Material Icons code points
    readonly property string iconMail: "\ue158"
    readonly property string iconLock: "\ue897"
    readonly property string iconVisibility: "\ue8f4"
    readonly property string iconVisibilityOff: "\ue8f5"
    readonly property string iconPower: "\ue8ac"
    readonly property string iconApps: "\ue5c3"
    readonly property string iconPerson: "\ue7ff"
    readonly property string iconDevices: "\ue1b1"
    readonly property string iconRefresh: "\ue5d5"
    readonly property string iconLogout: "\ue9ba"
    readonly property string iconSecurity: "\ue32a"
    readonly property string iconArrowDown: "\ue5db"
    readonly property string iconArrowUp: "\ue5d8"
    readonly property string iconChevronRight: "\ue5cc"
    readonly property string iconCheckCircle: "\ue86c"
    readonly property string iconPeople: "\ue7fb"
    readonly property string iconSettings: "\ue8b8"
    readonly property string iconLogin: "\uea77"
    readonly property string iconBolt: "\uea0b"
    readonly property string iconFont: "Material Icons"
    // Where a flag emoji shows as two letters (Windows), the badges show pictures of them.
    readonly property bool flagPictures: Qt.platform.os === "windows"

    // Whether `item` (the window's active focus item) shows the keyboard's focus: a control
    // draws its ring only for focus that came by the keyboard; an item without that notion
    // (a text field, the power button) has the focus only from the keyboard or while one
    // types into it.
    function showsKeyboardFocus(item) {
        if (!item)
            return false
        return item instanceof T.Control ? item.visualFocus : item.activeFocusOnTab
    }

    // Gives `item` the keyboard with its focus ring showing; a control that has the keyboard
    // already (it had `focus: true` in a sheet, say) keeps it and shows the ring.
    function showKeyboardFocus(item) {
        item.forceActiveFocus(Qt.TabFocusReason)
        if (item instanceof T.Control)
            item.focusReason = Qt.TabFocusReason
    }
}
