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
        placeholderText: "Имэйл хаяг"
        icon: AppTheme.iconMail
        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
        onTextChanged: form.email = text
    }

    AuthField {
        objectName: "passwordField"
        Layout.fillWidth: true
        placeholderText: "Нууц үг"
        icon: AppTheme.iconLock
        echoMode: form.obscurePassword ? TextInput.Password : TextInput.Normal
        passwordCharacter: "•"
        inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
        onTextChanged: form.password = text
        rightPadding: 52

        ToolButton {
            objectName: "passwordToggle"
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            enabled: !form.loading
            text: form.obscurePassword ? AppTheme.iconVisibility : AppTheme.iconVisibilityOff
            font.family: AppTheme.iconFont
            font.pixelSize: 22
            onClicked: form.togglePasswordVisibility()
        }
    }

    Label {
        objectName: "messageLine"
        Layout.fillWidth: true
        visible: form.error.length > 0
        text: form.error
        color: AppTheme.error
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }

    FilledButton {
        objectName: "signInButton"
        Layout.fillWidth: true
        Layout.preferredHeight: 52
        text: "Нэвтрэх"
        busy: form.loading
        onClicked: form.login()
    }

    Label {
        objectName: "policyLink"
        Layout.alignment: Qt.AlignHCenter
        text: "Үйлчилгээний нөхцөл"
        font.underline: true
        opacity: 0.85

        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: form.openPolicy()
        }
    }
}
