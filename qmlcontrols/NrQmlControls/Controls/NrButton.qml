import QtQuick 2.4
import QtQuick.Controls 1.4
import ControlLayer 1.0

// A button bound to a two-state property: the property is true while the
// button is held and false again once it is released or the press is lost.
Button {
    id: button

    property QObjProperty prop: null

    text: prop && prop.displayName !== undefined ? prop.displayName : ""
    enabled: prop ? prop.enabled : true

    // The property follows the pressed state for as long as it is bound.
    function __writePressed() {
        if (prop && prop.state !== undefined && prop.state !== pressed)
            prop.state = pressed
    }
    onPressedChanged: __writePressed()
    onPropChanged: __writePressed()
    Component.onCompleted: __writePressed()
}
