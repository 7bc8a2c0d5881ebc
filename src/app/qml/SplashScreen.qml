import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tirvo

Rectangle {
    objectName: "splashScreen"
    color: Theme.windowBackground

    VpnBackground {
        anchors.fill: parent
    }

    BusyIndicator {
        objectName: "splashProgress"
        anchors.centerIn: parent
        running: true
        Material.accent: Theme.secondary
    }
}
