import QtQuick
import QtQuick.Controls
import Tirvo

Item {
    id: landing

    required property AppRootController root

    objectName: "landingScreen"


    // Scrolls when the window is too small for the form.
    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, form.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {
            Accessible.name: "Гүйлгэх"
        }

        AuthForm {
            id: form
            root: landing.root
            width: Math.min(400, scroller.width - 48)
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(24, (scroller.contentHeight - implicitHeight) / 2)
        }
    }
}
