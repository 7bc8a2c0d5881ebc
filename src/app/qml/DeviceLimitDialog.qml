import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// The device-limit prompt. Only its two buttons close it.
Dialog {
    id: dialog

    required property QmlUiHost uiHost
    property int request
    property bool yes: false

    // The keyboard goes to the first button as the dialog opens. When the control that opened
    // it showed the keyboard's focus, so does the dialog at once, and the keyboard goes back
    // to that control as it closes (as in BottomSheet).
    property Item opener: null
    property bool openedFromKeyboard: false

    objectName: "deviceLimitDialog"
    parent: Overlay.overlay
    modal: true
    closePolicy: Popup.NoAutoClose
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
        spacing: 0

        Label {
            Layout.fillWidth: true
            Layout.bottomMargin: 14
            text: "Дээд хязгаарт хүрлээ"
            font.pixelSize: 20
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }

        Label {
            objectName: "limitBody"
            Layout.fillWidth: true
            text: "Нэг бүртгэлд 2 төхөөрөмж холбох боломжтой. Шинэ төхөөрөмж нэмэхийн тулд нэгийг устгана уу."
            wrapMode: Text.Wrap
            opacity: 0.85
        }

        FilledButton {
            objectName: "limitDevices"
            focus: true
            Layout.fillWidth: true
            Layout.topMargin: 28
            text: "Миний төхөөрөмжүүд"
            onClicked: {
                dialog.yes = true
                dialog.close()
            }
        }

        TextButton {
            objectName: "limitBack"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 4
            text: "Буцах"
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
        uiHost.answerDialog(request, yes)
        destroy()
    }
}
