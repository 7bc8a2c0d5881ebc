import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tirvo

Item {
    objectName: "splashScreen"

    BusyIndicator {
        objectName: "splashProgress"
        anchors.centerIn: parent
        running: true
        Material.accent: AppTheme.secondary
    }
}
