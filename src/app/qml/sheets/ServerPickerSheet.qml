pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tirvo

// The server picker: opens at 60 % of the window's height and can be dragged between 40 %
// and 90 % (further down closes it); rows are built as they scroll into view. A tap on a
// row reports it and closes the sheet; closing it otherwise reports nothing. Below the
// title, the order of the rows: the list's own, by round trip or by load. From the keyboard
// the sheet has two stops, the order's chips and the list, and Tab (or Shift+Tab) goes from
// one to the other: in the list the arrows go from row to row, starting at the chosen
// server, and Space or Enter picks the row; among the chips Left and Right move and Space or
// Enter chooses the order. It answers with the id of the server tapped.
BottomSheet {
    id: picker

    required property ServerSortModel servers
    property real fraction: 0.6

    readonly property real windowHeight: parent ? parent.height : 600

    objectName: "serverPicker"
    title: "Сервер сонгох"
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
                id: orderChips
                objectName: "pickerOrder"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 62
                spacing: 8
                Accessible.role: Accessible.Grouping
                Accessible.name: "Эрэмбэ"

                readonly property int chosenIndex: picker.servers.order === ServerSortModel.ByLatency ? 1
                                                   : picker.servers.order === ServerSortModel.ByLoad ? 2 : 0
                // The chip the keyboard is on, or comes back to: the chosen order's until the
                // arrows move it; the Tab stop is this one chip.
                property int keyIndex: chosenIndex

                function focusChip(index) {
                    const chip = chipRepeater.itemAt(index)
                    if (chip) {
                        keyIndex = index
                        AppTheme.showKeyboardFocus(chip)
                    }
                }

                Repeater {
                    id: chipRepeater
                    model: [
                        { label: "Нэр", order: ServerSortModel.ByName, name: "Нэрээр эрэмбэлэх" },
                        { label: "Саатал", order: ServerSortModel.ByLatency, name: "Сааталаар эрэмбэлэх" },
                        { label: "Ачаалал", order: ServerSortModel.ByLoad, name: "Ачааллаар эрэмбэлэх" }
                    ]
                    delegate: ActionChip {
                        id: orderChip
                        required property var modelData
                        required property int index
                        objectName: "pickerOrder" + modelData.order
                        label: modelData.label
                        active: picker.servers.order === modelData.order
                        tappable: true
                        // Checked is the chosen order: a screen reader hears which one it is.
                        checkable: true
                        checked: active
                        focusPolicy: index === orderChips.keyIndex ? Qt.StrongFocus : Qt.ClickFocus
                        Accessible.name: modelData.name
                        onClicked: {
                            // A click toggles `checked` by itself; the order alone says it.
                            checked = Qt.binding(() => orderChip.active)
                            orderChips.keyIndex = index
                            picker.servers.order = modelData.order
                        }
                        Keys.onLeftPressed: orderChips.focusChip(Math.max(0, index - 1))
                        Keys.onRightPressed: orderChips.focusChip(Math.min(chipRepeater.count - 1, index + 1))
                        Keys.onTabPressed: list.focusRow(list.currentIndex < 0 ? list.startRow() : list.currentIndex)
                        Keys.onBacktabPressed: list.focusRow(list.currentIndex < 0 ? list.startRow() : list.currentIndex)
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
            ScrollBar.vertical: ScrollBar {
                Accessible.name: "Гүйлгэх"
            }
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
            // Tab leaves the rows for the order's chips (the sheet's other stop).
            Keys.onTabPressed: orderChips.focusChip(orderChips.keyIndex)
            Keys.onBacktabPressed: orderChips.focusChip(orderChips.keyIndex)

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
