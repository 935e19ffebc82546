import QtQuick 2.4
import QtQuick.Controls 1.4
import ControlLayer 1.0
import NrQmlControls 1.0

// A text field bound to a string property. The typed text is written back on
// Return or Enter, on loss of focus and on a press elsewhere in the window;
// Escape brings back the property's text.
TextField {
    id: field

    property QObjProperty prop: null
    property bool enableByDoubleClick: true
    // False lets the press that commits the text go on to what was pressed,
    // so a form needs one click, not two.
    property bool swallowOutsidePress: true

    text: __propertyText()
    maximumLength: prop && prop.maximumLength !== undefined ? prop.maximumLength
                                                             : QStringProperty.DefaultMaximumLength

    function __propertyText() {
        return prop && prop.string !== undefined ? prop.string : ""
    }

    function __commit() {
        if (prop)
            prop.string = text
        focus = false
    }

    function __revert() {
        if (prop)
            text = Qt.binding(__propertyText)
        focus = false
    }

    onAccepted: __commit()
    onActiveFocusChanged: {
        if (!activeFocus)
            __commit()
    }
    Keys.onEscapePressed: {
        event.accepted = true
        __revert()
    }

    // A single click does not start editing; a double click does.
    MouseArea {
        objectName: "doubleClickArea"
        anchors.fill: parent
        enabled: field.enableByDoubleClick
        onPressed: mouse.accepted = !field.activeFocus
        onDoubleClicked: {
            field.forceActiveFocus()
            field.selectAll()
        }
    }

    InverseMouseArea {
        objectName: "outsideClickArea"
        anchors.fill: parent
        enabled: field.activeFocus
        accept: field.swallowOutsidePress
        onClicked: field.__commit()
    }
}
