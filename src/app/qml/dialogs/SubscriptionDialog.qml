import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// The subscription prompt. Closing it in any way reports the answer to the waiting flow,
// which opens the payment page only after the dialog has gone.
ModalDialog {
    id: dialog

    objectName: "subscriptionDialog"
    title: "Захиалга шаардлагатай"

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
                onClicked: dialog.finishWith(Dialogs.Subscribe)
            }
        }
    }
}
