import QtQuick 2.4
import QtQuick.Controls 1.4
import ControlLayer 1.0
import NrQmlControls 1.0

// A whole-number entry for an integer property. Loss of focus brings back the
// property's text; Return, Enter and a press elsewhere write the entry.
TextField {
    id: field

    property QObjProperty prop: null
    property bool enableByDoubleClick: true

    text: prop ? prop.string : ""
    validator: IntValidator {
        top: field.prop ? field.prop.maximum : 0
        bottom: field.prop ? field.prop.minimum : 0
    }

    function __commit() {
        // An integer property's text is read-only: its value takes the entry.
        if (typeof prop.value === "number" && acceptableInput)
            prop.value = parseInt(text, 10)
        else if (typeof prop.value !== "number")
            prop.string = text
        focus = false
    }

    function __revert() {
        text = Qt.binding(function() { return field.prop ? field.prop.string : "" })
        focus = false
    }

    onAccepted: __commit()
    onActiveFocusChanged: {
        if (!activeFocus)
            __revert()
    }
    Keys.onEscapePressed: {
        event.accepted = true
        __revert()
    }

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
        accept: true
        onClicked: field.__commit()
    }
}
