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

    objectName: "confirmRemovalDialog"
    parent: Overlay.overlay
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    anchors.centerIn: parent
    width: Math.min(parent.width - 48, 380)
    padding: 24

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

            Button {
                objectName: "confirmCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Болих"
                flat: true
                font.pixelSize: 16
                font.capitalization: Font.MixedCase
                Accessible.name: text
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

    onClosed: {
        uiHost.answerDialog(request, yes)
        destroy()
    }
}
