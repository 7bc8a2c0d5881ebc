import QtQuick
import QtQuick.Controls
import Tirvo

// A centred modal dialog made for one request, which it finishes with `answer` as it
// closes. Escape and a click outside close it unless it is not `dismissible`.
//
// The keyboard goes to the dialog's first control as it opens. When the control that opened
// it showed the keyboard's focus, so does the dialog at once, and the keyboard goes back to
// that control as it closes (as in BottomSheet).
Dialog {
    id: dialog

    required property DialogRequest request
    // What the request is finished with; nothing unless a button says otherwise.
    property var answer
    property bool dismissible: true
    property color backgroundColor: AppTheme.surface

    property Item opener: null
    property bool openedFromKeyboard: false

    modal: true
    closePolicy: dismissible ? Popup.CloseOnPressOutside | Popup.CloseOnEscape : Popup.NoAutoClose
    anchors.centerIn: parent
    width: Math.min(parent.width - 48, 380)
    padding: 24
    focus: true
    // Each dialog draws its own heading; its `title` is what a screen reader names it by.
    header: null

    background: Rectangle {
        color: dialog.backgroundColor
        radius: 20
    }

    Overlay.modal: Rectangle {
        color: "#99000000"
    }

    // Closes with `value` as the answer.
    function finishWith(value) {
        answer = value
        close()
    }

    Component.onCompleted: open()
    onAboutToShow: {
        const window = ApplicationWindow.window
        opener = window ? window.activeFocusItem : null
        openedFromKeyboard = AppTheme.showsKeyboardFocus(opener)
    }
    onOpened: {
        const window = ApplicationWindow.window
        if (openedFromKeyboard && window && window.activeFocusItem)
            AppTheme.showKeyboardFocus(window.activeFocusItem)
    }

    onClosed: {
        if (openedFromKeyboard && opener && opener.visible && opener.enabled)
            AppTheme.showKeyboardFocus(opener)
        request.finish(answer)
        destroy()
    }
}
