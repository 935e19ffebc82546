import QtQuick 2.4
import QtQuick.Controls 1.4
import ControlLayer 1.0

// A check box whose checked state and a two-state property follow each
// other both ways, also after the user has clicked it.
CheckBox {
    id: checkBox

    property QObjProperty prop: null

    enabled: prop ? prop.enabled : true
    text: prop && prop.string !== undefined ? prop.string : ""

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
        target: checkBox.prop
        ignoreUnknownSignals: true
        function onStateChanged() { checkBox.__takeState() }
    }
}
