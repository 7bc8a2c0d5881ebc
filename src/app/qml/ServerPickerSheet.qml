pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// The server picker: opens at 60 % of the window's height and can be dragged between 40 %
// and 90 % (further down closes it); rows are built as they scroll into view. A tap on a
// row reports it and closes the sheet; closing it otherwise reports nothing. From the
// keyboard the list is one stop: the arrows (and Tab) go from row to row, starting at the
// chosen server, and Space or Enter picks the row. Below the title, the order of the rows:
// the list's own, by round trip or by load. It answers with the id of the server tapped.
BottomSheet {
    id: picker

    required property ServerSortModel servers
    property real fraction: 0.6

    readonly property real windowHeight: parent ? parent.height : 600

    objectName: "serverPicker"
    sheetColor: AppTheme.pickerBackground
    cornerRadius: 24
    height: windowHeight * fraction

    function choose(serverId) {
        finishWith(serverId)
    }

    // Drags on the handle and the title resize the sheet; the list follows the drag while it
    // is at its top.
    function dragBy(dy) {
        const next = fraction - dy / windowHeight
        if (next < 0.4 - 0.12) {
            close()
            return
        }
        fraction = Math.max(0.4, Math.min(0.9, next))
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            id: header
            Layout.fillWidth: true
            Layout.preferredHeight: 108

            Rectangle {
                objectName: "pickerHandle"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 10
                width: 40
                height: 4
                radius: 2
                color: Qt.rgba(1, 1, 1, 0.3)
            }

            Label {
                objectName: "pickerTitle"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 26
                text: "Сервер сонгох"
                font.pixelSize: 18
                font.bold: true
                color: "#FFFFFF"
            }

            Row {
                objectName: "pickerOrder"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 62
                spacing: 8
                Accessible.role: Accessible.Grouping
                Accessible.name: "Эрэмбэ"

                Repeater {
                    model: [
                        { label: "Нэр", order: ServerSortModel.ByName, name: "Нэрээр эрэмбэлэх" },
                        { label: "Саатал", order: ServerSortModel.ByLatency, name: "Сааталаар эрэмбэлэх" },
                        { label: "Ачаалал", order: ServerSortModel.ByLoad, name: "Ачааллаар эрэмбэлэх" }
                    ]
                    delegate: ActionChip {
                        required property var modelData
                        objectName: "pickerOrder" + modelData.order
                        label: modelData.label
                        active: picker.servers.order === modelData.order
                        tappable: true
                        Accessible.name: modelData.name
                        Accessible.checkable: true
                        Accessible.checked: active
                        onClicked: picker.servers.order = modelData.order
                    }
                }
            }

            DragHandler {
                target: null
                yAxis.enabled: true
                xAxis.enabled: false
                property real last: 0
                onActiveChanged: last = 0
                onTranslationChanged: {
                    picker.dragBy(translation.y - last)
                    last = translation.y
                }
            }
        }

        ListView {
            id: list
            objectName: "pickerList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 10
            model: picker.servers
            currentIndex: -1
            keyNavigationEnabled: true
            focus: true
            boundsBehavior: Flickable.DragOverBounds
            bottomMargin: 16
            ScrollBar.vertical: ScrollBar {}
            Accessible.role: Accessible.List
            Accessible.name: "Сервер сонгох"

            // The row of the chosen server, else the first.
            function startRow() {
                return Math.max(0, picker.servers.selectedRow)
            }

            function focusRow(row) {
                if (count === 0)
                    return
                currentIndex = row
                positionViewAtIndex(row, ListView.Contain)
                if (currentItem)
                    AppTheme.showKeyboardFocus(currentItem)
            }

            function step(by, wrap) {
                let row = currentIndex < 0 ? startRow() : currentIndex + by
                if (wrap)
                    row = (row + count) % count
                focusRow(Math.max(0, Math.min(count - 1, row)))
            }

            Keys.onDownPressed: step(1, false)
            Keys.onUpPressed: step(-1, false)
            Keys.onTabPressed: step(1, true)
            Keys.onBacktabPressed: step(-1, true)

            // Pulling the list past its top or bottom moves the sheet instead.
            onVerticalOvershootChanged: {
                if (dragging && verticalOvershoot !== 0 && (verticalOvershoot < 0 || picker.fraction < 0.9))
                    picker.dragBy(verticalOvershoot < 0 ? -verticalOvershoot * 0.5 : -verticalOvershoot * 0.5)
            }

            delegate: ServerPickerRow {
                width: ListView.view.width - 32
                x: 16
                onChosen: picker.choose(serverId)
            }
        }
    }

    Component.onCompleted: open()
    onOpened: if (openedFromKeyboard) list.focusRow(list.startRow())
}
