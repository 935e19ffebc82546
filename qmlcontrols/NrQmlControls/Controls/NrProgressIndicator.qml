import QtQuick 2.4
import ControlLayer 1.0
import NrQmlControls 1.0

// Shows a progress property (normalizedValue, displayName, displayValue)
// while a running property's state is true.
Item {
    id: control

    property QObjProperty progressProp: null
    property QObjProperty runningProp: null
    property bool blinking: false
    property Component style: DefaultProgressIndicatorStyle {}

    width: 200
    height: 35
    implicitWidth: 200
    implicitHeight: 35

    // A pulse the style answers by flashing its border once.
    function blink() {
        blinking = true
        blinking = false
    }

    Loader {
        objectName: "styleLoader"
        anchors.fill: parent
        property Item __control: control
        sourceComponent: control.style
    }
}
