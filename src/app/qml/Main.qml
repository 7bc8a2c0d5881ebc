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

    // The sheets and dialogs are compiled when first asked for, not at start-up.
    function open(file, properties) {
        const component = Qt.createComponent(file)
        if (component.status !== Component.Ready) {
            console.warn(component.errorString())
            return
        }
        component.createObject(window.contentItem, properties)
    }

    Connections {
        target: window.root.uiHost
        function onSubscriptionDialogRequested(request) {
            window.open("SubscriptionDialog.qml", { uiHost: window.root.uiHost, request: request })
        }
        function onMenuRequested(request, email, actionsEnabled) {
            window.open("MenuSheet.qml", { uiHost: window.root.uiHost, request: request, email: email,
                                           actionsEnabled: actionsEnabled })
        }
        function onDevicesSheetRequested(request, sheet) {
            window.open("DevicesSheet.qml", { uiHost: window.root.uiHost, request: request, controller: sheet })
        }
        function onDeviceRemovalConfirmationRequested(request, title) {
            window.open("ConfirmRemovalDialog.qml", { uiHost: window.root.uiHost, request: request, question: title })
        }
        function onDeviceLimitPromptRequested(request) {
            window.open("DeviceLimitDialog.qml", { uiHost: window.root.uiHost, request: request })
        }
        function onQuitQuestionRequested(request) {
            window.open("QuitDialog.qml", { uiHost: window.root.uiHost, request: request })
        }
        function onServerPickerRequested(request, servers, selectedRow) {
            window.open("ServerPickerSheet.qml", { uiHost: window.root.uiHost, request: request, servers: servers })
        }
    }

    Notice {
        id: notice
        text: window.root.uiHost.notice
    }

    // A screen with controls near the bottom keeps them clear of the notice while it shows.
    Binding {
        target: screen.item
        property: "bottomInset"
        value: notice.visible ? notice.height + 24 + 8 : 0
        when: screen.item !== null && screen.item.hasOwnProperty("bottomInset")
    }
}
