import QtQuick
import Tirvo

Item {
    objectName: "splashScreen"

    // The same ring as the main screen's first fetch: it turns in place, so that each frame
    // repaints only its square.
    ProgressRing {
        objectName: "splashProgress"
        anchors.centerIn: parent
        width: 40
        height: 40
        color: AppTheme.secondary
        strokeWidth: 4
    }
}
