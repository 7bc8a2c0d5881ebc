import QtQuick
import QtQuick.Controls.Material

ApplicationWindow {
    width: 420
    height: 780
    visible: true
    title: "bare"

    TextField {
        anchors.centerIn: parent
        width: 300
        focus: true
        placeholderText: "email"
    }
}
