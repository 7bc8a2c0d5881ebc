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

    objectName: "deviceLimitDialog"
    parent: Overlay.overlay
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: parent
    width: Math.min(parent.width - 48, 380)
    padding: 24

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
            Layout.fillWidth: true
            Layout.topMargin: 28
            text: "Миний төхөөрөмжүүд"
            onClicked: {
                dialog.yes = true
                dialog.close()
            }
        }

        Button {
            objectName: "limitBack"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 4
            text: "Буцах"
            flat: true
            font.capitalization: Font.MixedCase
            Accessible.name: text
            onClicked: dialog.close()
        }
    }

    Component.onCompleted: open()

    onClosed: {
        uiHost.answerDialog(request, yes)
        destroy()
    }
}
