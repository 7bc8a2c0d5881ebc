import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// One half of the traffic row: symbol, dim label, value.
ColumnLayout {
    id: column

    property string icon
    property string label
    property string value

    spacing: 4

    Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: column.icon
        font.family: AppTheme.iconFont
        font.pixelSize: 18
        color: AppTheme.secondary
    }
    Label {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: column.label
        font.pixelSize: 12
        color: Qt.rgba(1, 1, 1, 0.6)
    }
    Label {
        objectName: column.objectName + "Value"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: column.value
        font.pixelSize: 18
        font.weight: Font.DemiBold
        color: "#FFFFFF"
    }
}
