import QtQuick 2.4
import ControlLayer 1.0
import NrQmlControls 1.0

// A slider on a real property's normalised value, with its name at the left
// and its value text at the right.
NrSliderPrivate {
    id: slider

    property QObjProperty prop: null
    property bool displayNameVisible: true
    property bool displayValueVisible: true

    implicitWidth: 200
    implicitHeight: 30
    minimumValue: 0
    maximumValue: 1
    wheelEnabled: false
    enabled: prop ? prop.enabled : true

    function __takeValue() {
        if (prop && prop.normalizedValue !== undefined)
            value = prop.normalizedValue
    }

    onPropChanged: __takeValue()
    Component.onCompleted: __takeValue()
    onValueChanged: {
        if (prop && prop.normalizedValue !== undefined && prop.normalizedValue !== value)
            prop.normalizedValue = value
    }
    onPressedChanged: {
        if (prop && prop.acting !== undefined)
            prop.acting = pressed
    }

    Connections {
        target: slider.prop
        ignoreUnknownSignals: true
        function onNormalizedValueChanged() { slider.__takeValue() }
    }

    Text {
        objectName: "sliderName"
        anchors.left: parent.left
        anchors.leftMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        visible: slider.displayNameVisible
        color: "white"
        opacity: slider.enabled ? 1.0 : 0.3
        text: slider.prop && slider.prop.displayName !== undefined ? slider.prop.displayName : ""
    }
    Text {
        objectName: "sliderValue"
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        visible: slider.displayValueVisible
        color: "white"
        opacity: slider.enabled ? 1.0 : 0.3
        text: {
            var p = slider.prop
            var t = p && p.displayValue !== undefined ? p.displayValue : ""
            return (p && (p.flags & 1)) ? "[%1]".arg(t) : "%1".arg(t)
        }
    }
}
