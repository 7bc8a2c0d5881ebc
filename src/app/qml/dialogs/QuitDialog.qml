import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// Asked before quitting while the tunnel is up. "Болих", Escape or a click outside keeps
// the application running.
ModalDialog {
    id: dialog

    objectName: "quitDialog"
    title: "VPN холбогдсон байна"
    parent: Overlay.overlay
    backgroundColor: "#1A1A1A"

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
            onClicked: dialog.finishWith(Dialogs.DisconnectAndQuit)
        }

        OutlinedButton {
            objectName: "quitKeep"
            Layout.fillWidth: true
            text: "Салгахгүй гарах"
            onClicked: dialog.finishWith(Dialogs.QuitKeepingTunnel)
        }

        TextButton {
            objectName: "quitCancel"
            Layout.fillWidth: true
            text: "Болих"
            onClicked: dialog.close()
        }
    }
}
