import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// The device-limit prompt. Only its two buttons close it.
ModalDialog {
    id: dialog

    objectName: "deviceLimitDialog"
    title: "Дээд хязгаарт хүрлээ"
    parent: Overlay.overlay
    dismissible: false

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
            onClicked: dialog.finishWith(true)
        }

        TextButton {
            objectName: "limitBack"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 4
            text: "Буцах"
            onClicked: dialog.finishWith(false)
        }
    }
}
