import QtQuick
import Tirvo

// Signed in. The main screen is not built yet; until it is, the window shows the backdrop.
Rectangle {
    objectName: "signedInScreen"
    color: AppTheme.windowBackground

    VpnBackground {
        anchors.fill: parent
    }
}
