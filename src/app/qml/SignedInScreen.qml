import QtQuick
import Tirvo

// Signed in: the main screen's controller runs from the moment this screen appears.
Rectangle {
    id: signedIn

    required property AppRootController root

    objectName: "signedInScreen"
    color: AppTheme.windowBackground

    VpnScreenController {
        id: controller
        objectName: "vpnScreenController"
        root: signedIn.root
        windowVisible: signedIn.Window.window !== null
                       && signedIn.Window.window.visibility !== Window.Hidden
                       && signedIn.Window.window.visibility !== Window.Minimized
    }

    VpnBackground {
        anchors.fill: parent
    }
}
