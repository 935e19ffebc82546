import QtQuick 2.4
import ControlLayer 1.0
import NrQmlControls 1.0

// A rotary knob on a real property's normalised value. Dragging up or down
// turns it (finer with Ctrl), a click sets it from the pointer's angle, a
// right click resets it and the wheel steps it.
MouseArea {
    id: knob

    property QObjProperty prop: null
    property real step: 0.01
    property real fineStep: 0.0005
    property int edgeAngles: 50
    property bool valueControlledByMouseAngle: false
    property Component style: NrKnobStyle {}
    readonly property real __angle: angleFromNormalizedValue(
        prop && prop.normalizedValue !== undefined ? prop.normalizedValue : 0)

    property real __lastY: 0
    property bool __moved: false

    implicitWidth: 105
    implicitHeight: 105
    acceptedButtons: Qt.LeftButton | Qt.RightButton

    // 0 straight below the centre, growing clockwise on screen.
    function getAngleFromMousePosition(mouse) {
        var dx = mouse.x - width / 2
        var dy = mouse.y - height / 2
        var angle = Math.atan2(dy, dx) * 180 / Math.PI - 90
        return angle < 0 ? angle + 360 : angle
    }
    function normalizedValueFromAngle(angle) {
        return (angle - edgeAngles) / (360 - 2 * edgeAngles)
    }
    function angleFromNormalizedValue(value) {
        return edgeAngles + (360 - 2 * edgeAngles) * value
    }

    onPressed: {
        if (prop)
            prop.acting = true
        __lastY = mouse.y
        __moved = false
    }
    onPositionChanged: {
        if (prop) {
            if (valueControlledByMouseAngle) {
                prop.normalizedValue = normalizedValueFromAngle(getAngleFromMousePosition(mouse))
            } else if (mouse.buttons & Qt.LeftButton) {
                var factor = (mouse.modifiers & Qt.ControlModifier) ? fineStep : step
                prop.normalizedValue = prop.normalizedValue + (__lastY - mouse.y) * factor
            }
        }
        __lastY = mouse.y
        __moved = true
    }
    onReleased: {
        if (prop)
            prop.acting = false
    }
    onClicked: {
        if (!prop)
            return
        if (mouse.button === Qt.LeftButton && !__moved)
            prop.normalizedValue = normalizedValueFromAngle(getAngleFromMousePosition(mouse))
        else if (mouse.button === Qt.RightButton)
            prop.value = prop.defaultValue
    }
    onWheel: {
        if (!prop || wheel.angleDelta.y === 0)
            return
        prop.normalizedValue = prop.normalizedValue + (wheel.angleDelta.y > 0 ? step : -step)
    }

    Loader {
        objectName: "styleLoader"
        anchors.fill: parent
        property Item __control: knob
        sourceComponent: knob.style
    }
}
