import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// "<name> устгах уу?": only "Устгах" answers yes; "Болих", Escape or a click outside is no.
ModalDialog {
    id: dialog

    property string question

    objectName: "confirmRemovalDialog"
    title: question
    parent: Overlay.overlay
    backgroundColor: "#1A1A1A"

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
                onClicked: dialog.finishWith(true)
            }
        }
    }
}
