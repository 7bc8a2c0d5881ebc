import QtQuick
import QtQuick.Controls
import Tirvo

// A transient notice floating above the bottom of the window; shown while it has text. A
// dialog without a heading, so that a screen reader names it by its text (the title).
Dialog {
    id: notice

    property string text

    objectName: "notice"
    title: text
    header: null
    footer: null
    modal: false
    focus: false
    visible: text.length > 0
    closePolicy: Popup.NoAutoClose
    x: 16
    y: parent ? parent.height - height - 24 : 0
    width: parent ? parent.width - 32 : 300
    padding: 14
    topPadding: 14
    bottomPadding: 14

    background: Rectangle {
        color: AppTheme.noticeBackground
        radius: AppTheme.noticeRadius
    }

    contentItem: Label {
        text: notice.text
        color: "#FFFFFF"
        wrapMode: Text.Wrap
    }
}
