import QtQuick 2.4
import QtQuick.Controls 1.4
import ControlLayer 1.0

// A checkable button whose checked state and a two-state property follow
// each other both ways.
Button {
    id: button

    property QObjProperty prop: null

    checkable: true
    text: prop && prop.displayName !== undefined ? prop.displayName : ""
    enabled: prop ? prop.enabled : true

    function __takeState() {
        checked = !!(prop && prop.state)
    }

    onPropChanged: __takeState()
    Component.onCompleted: __takeState()
    onCheckedChanged: {
        if (prop && prop.state !== undefined && prop.state !== checked)
            prop.state = checked
    }

    Connections {
        target: button.prop
        ignoreUnknownSignals: true
        function onStateChanged() { button.__takeState() }
    }
}
