import QtQuick
import Tirvo

// Shows every dialog and sheet a flow asks for: the request names its view, and the view
// finishes the request as it closes. The views are compiled when first asked for, not at
// start-up.
QtObject {
    id: host

    required property QmlUiHost uiHost
    required property Item parentItem

    property Connections requests: Connections {
        target: host.uiHost
        function onDialogRequested(request) {
            const component = Qt.createComponent(request.view)
            if (component.status !== Component.Ready) {
                console.warn(component.errorString())
                request.finish()
                return
            }
            component.createObject(host.parentItem, Object.assign({ request: request }, request.properties))
        }
    }
}
