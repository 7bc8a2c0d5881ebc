import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tirvo

ApplicationWindow {
    id: window

    required property AppRootController root

    title: "TIRVO VPN"
    width: 420
    height: 780
    minimumWidth: 320
    minimumHeight: 480
    visible: true
    color: AppTheme.windowBackground

    Material.theme: Material.Dark
    Material.primary: AppTheme.primary
    Material.accent: AppTheme.primary
    Material.foreground: AppTheme.surfaceText
    Material.background: AppTheme.surface

    // One backdrop under every screen (splash, sign-in, main): drawn once, not again with each
    // screen that replaces another.
    VpnBackground {
        objectName: "backdrop"
        anchors.fill: parent
    }

    Loader {
        id: screen
        objectName: "screen"
        anchors.fill: parent
        // The loaded screen's own focus (the sign-in form's first field) reaches the keyboard.
        focus: true

        function show() {
            if (window.root.screen === AppRootController.Splash)
                setSource("SplashScreen.qml")
            else if (window.root.screen === AppRootController.SignIn)
                setSource("LandingScreen.qml", { root: window.root })
            else
                setSource("SignedInScreen.qml", { root: window.root })
        }

        Component.onCompleted: show()
    }

    Connections {
        target: window.root
        function onScreenChanged() {
            screen.show()
        }
    }

    DialogHost {
        uiHost: window.root.uiHost
        parentItem: window.contentItem
    }

    Notice {
        id: notice
        text: window.root.uiHost.notice
    }
}
