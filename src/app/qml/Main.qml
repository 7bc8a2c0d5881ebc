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

    Component {
        id: subscriptionDialog
        SubscriptionDialog {}
    }

    Component {
        id: menuSheet
        MenuSheet {}
    }

    Component {
        id: serverPicker
        ServerPickerSheet {}
    }

    Component {
        id: devicesSheet
        DevicesSheet {}
    }

    Component {
        id: confirmRemoval
        ConfirmRemovalDialog {}
    }

    Component {
        id: deviceLimit
        DeviceLimitDialog {}
    }

    Connections {
        target: window.root.uiHost
        function onSubscriptionDialogRequested(request) {
            subscriptionDialog.createObject(window.contentItem, { uiHost: window.root.uiHost, request: request })
        }
        function onMenuRequested(request, email, actionsEnabled) {
            menuSheet.createObject(window.contentItem, { uiHost: window.root.uiHost, request: request,
                                                         email: email, actionsEnabled: actionsEnabled })
        }
        function onDevicesSheetRequested(request, sheet) {
            devicesSheet.createObject(window.contentItem, { uiHost: window.root.uiHost, request: request,
                                                            controller: sheet })
        }
        function onDeviceRemovalConfirmationRequested(request, title) {
            confirmRemoval.createObject(window.contentItem, { uiHost: window.root.uiHost, request: request,
                                                              question: title })
        }
        function onDeviceLimitPromptRequested(request) {
            deviceLimit.createObject(window.contentItem, { uiHost: window.root.uiHost, request: request })
        }
        function onServerPickerRequested(request, servers, selectedRow) {
            serverPicker.createObject(window.contentItem, { uiHost: window.root.uiHost, request: request,
                                                            servers: servers })
        }
    }

    Notice {
        text: window.root.uiHost.notice
    }
}
