import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

ColumnLayout {
    id: view

    required property AppRootController root

    spacing: 16

    AuthFormController {
        id: form
        root: view.root
    }

    Label {
        Layout.fillWidth: true
        text: "TIRVO VPN"
        font.pixelSize: 14
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter
    }

    Label {
        Layout.fillWidth: true
        text: "Тавтай морил!"
        font.pixelSize: 30
        font.bold: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }

    Label {
        Layout.fillWidth: true
        Layout.bottomMargin: 8
        text: "Дэлхийн хаанаас ч Монголд байгаа мэт холбогдож, зөвхөн Монголоос ашиглах боломжтой онлайн үйлчилгээг саадгүй ашиглаарай."
        opacity: 0.7
        font.pixelSize: 15
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }

    AuthField {
        objectName: "emailField"
        Layout.fillWidth: true
        focus: true
        placeholderText: "Имэйл хаяг"
        Accessible.name: placeholderText
        icon: AppTheme.iconMail
        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
        onTextChanged: form.email = text
        // Only the button signs in; Enter here moves on to the password.
        onAccepted: passwordField.forceActiveFocus(Qt.TabFocusReason)
    }

    AuthField {
        id: passwordField
        objectName: "passwordField"
        Layout.fillWidth: true
        placeholderText: "Нууц үг"
        Accessible.name: placeholderText
        icon: AppTheme.iconLock
        echoMode: form.obscurePassword ? TextInput.Password : TextInput.Normal
        passwordCharacter: "•"
        inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
        onTextChanged: form.password = text
        rightPadding: 52

        IconButton {
            objectName: "passwordToggle"
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            enabled: !form.loading
            text: form.obscurePassword ? AppTheme.iconVisibility : AppTheme.iconVisibilityOff
            font.pixelSize: 22
            Accessible.name: form.obscurePassword ? "Нууц үгийг харуулах" : "Нууц үгийг нуух"
            onClicked: form.togglePasswordVisibility()
        }
    }

    // Its room is kept while it is empty, so the form does not jump when a message comes.
    Label {
        objectName: "messageLine"
        Layout.fillWidth: true
        Layout.minimumHeight: 2 * fontMetrics.height
        visible: form.error.length > 0
        text: form.error
        color: AppTheme.error
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
    }

    // Stands in for the message line while it is hidden.
    Item {
        Layout.fillWidth: true
        Layout.preferredHeight: 2 * fontMetrics.height
        visible: form.error.length === 0
    }

    FontMetrics {
        id: fontMetrics
    }

    FilledButton {
        objectName: "signInButton"
        Layout.fillWidth: true
        Layout.preferredHeight: 52
        text: "Нэвтрэх"
        busy: form.loading
        onClicked: form.login()
    }

    // The terms link. The keyboard and a screen reader meet the item round the label: a Label
    // (Qt 6.4) turns its accessible role back into static text once a screen reader asks.
    Item {
        id: policyLink
        objectName: "policyLink"
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: policyText.implicitWidth
        implicitHeight: policyText.implicitHeight
        opacity: 0.85
        activeFocusOnTab: true
        Accessible.role: Accessible.Link
        Accessible.name: policyText.text
        Accessible.onPressAction: form.openPolicy()
        Keys.onReturnPressed: form.openPolicy()
        Keys.onEnterPressed: form.openPolicy()
        Keys.onSpacePressed: form.openPolicy()

        Label {
            id: policyText
            text: "Үйлчилгээний нөхцөл"
            font.underline: true
            Accessible.ignored: true
        }

        Rectangle {
            anchors.fill: parent
            anchors.margins: -4
            radius: 6
            color: "transparent"
            border.color: AppTheme.focusRing
            border.width: 2
            visible: policyLink.activeFocus
        }

        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: form.openPolicy()
        }
    }
}
