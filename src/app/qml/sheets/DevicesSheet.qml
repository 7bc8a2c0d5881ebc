pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// The devices sheet: opens at half the window's height and can be dragged between 35 % and
// 75 % (further down closes it). It draws the sheet's controller and calls its actions.
BottomSheet {
    id: sheet

    required property DevicesSheetController controller
    property real fraction: 0.5

    readonly property real windowHeight: parent ? parent.height : 600

    objectName: "devicesSheet"
    title: "Миний төхөөрөмжүүд"
    sheetColor: "#1E1638"
    cornerRadius: 20
    height: windowHeight * fraction

    function dragBy(dy) {
        const next = fraction - dy / windowHeight
        if (next < 0.35 - 0.1) {
            close()
            return
        }
        fraction = Math.max(0.35, Math.min(0.75, next))
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 68

            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                y: 10
                width: 40
                height: 4
                radius: 2
                color: Qt.rgba(1, 1, 1, 0.3)
            }

            RowLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.leftMargin: 20
                anchors.rightMargin: 8
                anchors.bottomMargin: 6

                Label {
                    objectName: "devicesTitle"
                    Layout.fillWidth: true
                    text: "Миний төхөөрөмжүүд"
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                    color: "#FFFFFF"
                }
                IconButton {
                    id: refresh
                    objectName: "devicesRefresh"
                    text: AppTheme.iconRefresh
                    font.pixelSize: 22
                    enabled: !sheet.controller.loading
                    tip: "Шинэчлэх"
                    onClicked: sheet.controller.refresh()
                }
            }

            DragHandler {
                target: null
                xAxis.enabled: false
                property real last: 0
                onActiveChanged: last = 0
                onTranslationChanged: {
                    sheet.dragBy(translation.y - last)
                    last = translation.y
                }
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ProgressRing {
                objectName: "devicesProgress"
                anchors.centerIn: parent
                width: 36
                height: 36
                strokeWidth: 4
                color: "#7B61FF"
                visible: sheet.controller.showProgress
            }

            ColumnLayout {
                id: body
                anchors.fill: parent
                visible: !sheet.controller.showProgress
                spacing: 8

                Label {
                    id: limitLine
                    objectName: "limitLine"
                    Layout.fillWidth: true
                    Layout.leftMargin: 20
                    Layout.rightMargin: 20
                    visible: sheet.controller.hasList
                    text: sheet.controller.limitLine
                    font.pixelSize: 14
                    color: "#8A8A8A"
                    wrapMode: Text.Wrap
                }

                Label {
                    objectName: "devicesEmpty"
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    visible: sheet.controller.hasList && sheet.controller.devices.count === 0
                    text: "Бүртгэлтэй төхөөрөмж байхгүй."
                    color: "#8A8A8A"
                    horizontalAlignment: Text.AlignHCenter
                }

                ListView {
                    id: list
                    objectName: "devicesList"
                    Layout.fillWidth: true
                    // As tall as its rows, so the error line sits right under them; it
                    // scrolls once they need more than the sheet has.
                    Layout.preferredHeight: contentHeight
                    Layout.maximumHeight: Math.max(0, body.height - (limitLine.visible ? limitLine.height + body.spacing : 0)
                                                   - (errorLine.visible ? errorLine.height + body.spacing : 0))
                    clip: true
                    spacing: 8
                    model: sheet.controller.devices
                    boundsBehavior: Flickable.DragOverBounds
                    ScrollBar.vertical: ScrollBar {
                        Accessible.name: "Гүйлгэх"
                    }
                    onVerticalOvershootChanged: {
                        if (dragging && verticalOvershoot !== 0)
                            sheet.dragBy(-verticalOvershoot * 0.5)
                    }

                    delegate: ItemDelegate {
                        id: row
                        required property int index
                        required property string name
                        required property string detail
                        required property bool current
                        required property string chipLabel
                        required property bool removable

                        objectName: "deviceRow"
                        width: ListView.view.width - 24
                        x: 12
                        padding: 8
                        leftPadding: 12
                        focusPolicy: Qt.NoFocus
                        Accessible.name: row.name
                        Accessible.description: row.detail
                        background: Rectangle {
                            radius: 12
                            color: Qt.rgba(1, 1, 1, 0.04)
                        }
                        contentItem: Item {
                            implicitHeight: 48
                        }

                        ColumnLayout {
                            anchors.left: parent.left
                            anchors.leftMargin: row.leftPadding
                            anchors.right: row.inert ? statusChip.left : removeChip.left
                            anchors.rightMargin: 12
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Label {
                                objectName: "deviceName"
                                Layout.fillWidth: true
                                text: row.name
                                font.pixelSize: 15
                                font.weight: Font.DemiBold
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                color: "#FFFFFF"
                            }
                            Label {
                                objectName: "deviceDetail"
                                Layout.fillWidth: true
                                text: row.detail
                                font.pixelSize: 12
                                elide: Text.ElideRight
                                color: "#8A8A8A"
                            }
                        }

                        readonly property bool inert: row.current && !row.removable

                        ActionChip {
                            id: removeChip
                            objectName: row.inert ? "" : "deviceChip"
                            visible: !row.inert
                            anchors.right: parent.right
                            anchors.rightMargin: 12
                            anchors.verticalCenter: parent.verticalCenter
                            label: row.chipLabel
                            active: row.current
                            tappable: row.removable
                            // Whose chip it is, for a screen reader: "Устгах: iPhone".
                            Accessible.name: label + ": " + row.name
                            onClicked: if (tappable) sheet.controller.remove(row.index)
                            onActiveFocusChanged: if (activeFocus) list.positionViewAtIndex(row.index, ListView.Contain)
                        }

                        // This computer's "Идэвхтэй" does nothing: drawn as the chip is, but a
                        // label to a screen reader, which would announce a button otherwise.
                        Rectangle {
                            id: statusChip
                            readonly property string label: row.chipLabel
                            objectName: row.inert ? "deviceChip" : ""
                            visible: row.inert
                            anchors.right: parent.right
                            anchors.rightMargin: 12
                            anchors.verticalCenter: parent.verticalCenter
                            implicitWidth: statusText.implicitWidth + 28
                            implicitHeight: 32
                            radius: height / 2
                            color: Qt.rgba(0x7B / 255, 0x61 / 255, 1, 0.2)
                            border.width: 1
                            border.color: "#7B61FF"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: label + ": " + row.name
                            Text {
                                id: statusText
                                anchors.centerIn: parent
                                text: statusChip.label
                                font.pixelSize: 13
                                font.weight: Font.DemiBold
                                color: Qt.rgba(0x7B / 255, 0x61 / 255, 1, 0.8)
                            }
                        }
                    }
                }

                Label {
                    id: errorLine
                    objectName: "devicesError"
                    Layout.fillWidth: true
                    Layout.leftMargin: 20
                    Layout.rightMargin: 20
                    Layout.bottomMargin: 12
                    visible: sheet.controller.error.length > 0
                    text: sheet.controller.error
                    color: AppTheme.error
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }

                Item {
                    Layout.fillHeight: true
                }
            }
        }
    }

    Component.onCompleted: open()
    onOpened: if (openedFromKeyboard) AppTheme.showKeyboardFocus(refresh)
}
