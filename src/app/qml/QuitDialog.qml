import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// Asked before quitting while the tunnel is up. "Болих", Escape or a click outside keeps
// the application running.
Dialog {
    id: dialog

    required property QmlUiHost uiHost
    property int request
    // A QuitChoice value: 0 cancel, 1 disconnect and quit, 2 quit keeping the tunnel.
    property int choice: 0

    // The keyboard goes to the first button as the dialog opens; when the control that
    // opened it showed the keyboard's focus, so does the dialog, and the keyboard goes back
    // to that control as it closes.
    property Item opener: null
    property bool openedFromKeyboard: false

    objectName: "quitDialog"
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
            objectName: "quitTitle"
            Layout.fillWidth: true
            text: "VPN холбогдсон байна"
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: "#FFFFFF"
            wrapMode: Text.Wrap
        }

        Label {
            Layout.fillWidth: true
            text: "Гарахаасаа өмнө VPN холболтоо салгах уу? Салгахгүй бол холболт идэвхтэй хэвээр үлдэнэ."
            color: Qt.rgba(1, 1, 1, 0.7)
            wrapMode: Text.Wrap
        }

        FilledButton {
            objectName: "quitDisconnect"
            Layout.fillWidth: true
            Layout.topMargin: 4
            text: "Салгаад гарах"
            focus: true
            onClicked: {
                dialog.choice = 1
                dialog.close()
            }
        }

        OutlinedButton {
            objectName: "quitKeep"
            Layout.fillWidth: true
            text: "Салгахгүй гарах"
            onClicked: {
                dialog.choice = 2
                dialog.close()
            }
        }

        TextButton {
            objectName: "quitCancel"
            Layout.fillWidth: true
            text: "Болих"
            onClicked: dialog.close()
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
        uiHost.answerQuit(request, choice)
        destroy()
    }
}
