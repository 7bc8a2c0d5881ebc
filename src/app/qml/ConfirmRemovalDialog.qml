import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// "<name> устгах уу?": only "Устгах" answers yes; "Болих", Escape or a click outside is no.
Dialog {
    id: dialog

    required property QmlUiHost uiHost
    property int request
    property string question
    property bool yes: false

    // The keyboard goes to the first button as the dialog opens. When the control that opened
    // it showed the keyboard's focus, so does the dialog at once, and the keyboard goes back
    // to that control as it closes (as in BottomSheet).
    property Item opener: null
    property bool openedFromKeyboard: false

    objectName: "confirmRemovalDialog"
    parent: Overlay.overlay
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    anchors.centerIn: parent
    width: Math.min(parent.width - 48, 380)
    padding: 24
    focus: true

    background: Rectangle {
        color: "#1A1A1A"
        radius: 20
    }

    Overlay.modal: Rectangle {
        color: "#99000000"
    }

    contentItem: ColumnLayout {
        spacing: 14

        Label {
            objectName: "confirmTitle"
            Layout.fillWidth: true
            text: dialog.question
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: "#FFFFFF"
            wrapMode: Text.Wrap
        }

        Label {
            Layout.fillWidth: true
            text: "Сонгосон төхөөрөмжийн VPN холболт салгагдана."
            color: Qt.rgba(1, 1, 1, 0.7)
            wrapMode: Text.Wrap
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 12

            TextButton {
                objectName: "confirmCancel"
                focus: true
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Болих"
                onClicked: dialog.close()
            }

            FilledButton {
                objectName: "confirmRemove"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Устгах"
                onClicked: {
                    dialog.yes = true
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
        uiHost.answerDialog(request, yes)
        destroy()
    }
}
