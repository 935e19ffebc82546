import QtQuick 2.4
import NrQmlControls 1.0

// A busy indicator drawn entirely by its style; the user gives it a size.
Item {
    id: control

    property bool running: false
    property Component style: NrBusyIndicatorStyle {}

    Loader {
        objectName: "styleLoader"
        anchors.fill: parent
        property Item __control: control
        sourceComponent: control.style
    }
}
