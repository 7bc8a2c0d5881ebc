import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// The subscription prompt. Closing it in any way reports the answer to the waiting flow,
// which opens the payment page only after the dialog has gone.
Dialog {
    id: dialog

    required property QmlUiHost uiHost
    property int request
    property bool subscribe: false

    // The keyboard goes to the first button as the dialog opens. When the control that opened
    // it showed the keyboard's focus, so does the dialog at once, and the keyboard goes back
    // to that control as it closes (as in BottomSheet).
    property Item opener: null
    property bool openedFromKeyboard: false

    objectName: "subscriptionDialog"
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    anchors.centerIn: parent
    width: Math.min(parent.width - 48, 380)
    padding: 24
    focus: true

    background: Rectangle {
        color: AppTheme.surface
        radius: 20
    }

    Overlay.modal: Rectangle {
        color: "#99000000"
    }

    contentItem: ColumnLayout {
        spacing: 16

        Label {
            Layout.fillWidth: true
            text: "Захиалга шаардлагатай"
            font.pixelSize: 20
            font.bold: true
            wrapMode: Text.Wrap
        }

        Label {
            Layout.fillWidth: true
            text: "VPN ашиглахын тулд идэвхтэй захиалга хэрэгтэй. Захиалгыг зөвхөн вэбсайтаар авна уу."
            opacity: 0.85
            wrapMode: Text.Wrap
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 12

            TextButton {
                objectName: "closeButton"
                focus: true
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Хаах"
                onClicked: dialog.close()
            }

            FilledButton {
                objectName: "subscribeButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Захиалах"
                onClicked: {
                    dialog.subscribe = true
                    dialog.close()
                }
            }
        }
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
        uiHost.answerSubscription(request, subscribe)
        destroy()
    }
}
