import QtQuick
import QtQuick.Controls
import Tirvo

// The sign-in form's text field: black fill, rounded outline that turns violet with focus,
// a leading icon.
TextField {
    id: field

    property string icon

    leftPadding: 52
    rightPadding: 16
    topPadding: 18
    bottomPadding: 18
    placeholderTextColor: AppTheme.fieldHint
    color: AppTheme.surfaceText
    selectByMouse: true
    font.pixelSize: 16

    background: Rectangle {
        implicitHeight: 56
        color: AppTheme.fieldFill
        radius: AppTheme.fieldRadius
        border.width: field.activeFocus ? 1.2 : 1
        border.color: field.activeFocus ? AppTheme.primary : AppTheme.fieldOutline
    }

    Label {
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        text: field.icon
        font.family: AppTheme.iconFont
        font.pixelSize: 22
        color: AppTheme.fieldHint
        // A glyph of the icon font, which a screen reader would spell out.
        Accessible.ignored: true
    }
}
