import QtQuick
import QtQuick.Controls
import Tirvo

// A modal sheet rising from the bottom edge, rounded at the top, made for one request, which
// it finishes with `answer` as it closes. A click outside it or Escape closes it;
// `sheetColor` and `cornerRadius` give its look.
//
// The keyboard goes into the sheet as it opens. When the control that opened it showed the
// keyboard's focus, the sheet shows its own at once (each sheet puts it on its first control
// in its onOpened, when `openedFromKeyboard`) and gives the keyboard back to that control as
// it closes.
//
// A screen reader meets it as a dialog named by its `title`, which is not drawn (each sheet
// draws its own heading): a Dialog is what carries that name over to the reader.
Dialog {
    id: sheet

    required property DialogRequest request
    // What the request is finished with; nothing unless the sheet says otherwise.
    property var answer

    property color sheetColor: AppTheme.sheetBackground
    property real cornerRadius: 20

    property Item opener: null
    property bool openedFromKeyboard: false

    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    x: 0
    y: parent ? parent.height - height : 0
    width: parent ? parent.width : 400
    padding: 0
    topPadding: 0
    header: null
    footer: null

    Overlay.modal: Rectangle {
        color: "#80000000"
    }

    enter: Transition {
        NumberAnimation { property: "y"; from: sheet.parent ? sheet.parent.height : 0; duration: 180; easing.type: Easing.OutCubic }
    }

    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: sheet.cornerRadius
            color: sheet.sheetColor
        }
        // Square bottom corners.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: sheet.cornerRadius
            color: sheet.sheetColor
        }
    }

    function returnFocus() {
        if (openedFromKeyboard && opener && opener.visible && opener.enabled)
            AppTheme.showKeyboardFocus(opener)
    }

    // Moves the keyboard to the next (or previous) control in the sheet, showing its ring: the
    // arrows of a sheet of rows step as Tab and Shift+Tab do.
    function stepFocus(forward) {
        const window = ApplicationWindow.window
        const current = window ? window.activeFocusItem : null
        if (current)
            AppTheme.showKeyboardFocus(current.nextItemInFocusChain(forward))
    }

    // Closes with `value` as the answer.
    function finishWith(value) {
        answer = value
        close()
    }

    onAboutToShow: {
        const window = ApplicationWindow.window
        opener = window ? window.activeFocusItem : null
        openedFromKeyboard = AppTheme.showsKeyboardFocus(opener)
    }

    onClosed: {
        returnFocus()
        request.finish(answer)
        destroy()
    }
}
