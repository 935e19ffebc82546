import QtQuick 2.4
import ControlLayer 1.0
import NrQmlControls 1.0

// A slider in whole steps on an integer property's value and range.
NrSliderPrivate {
    id: slider

    property QObjProperty prop: null
    property bool displayNameVisible: true
    property bool displayValueVisible: true
    readonly property color __labelColor: (typeof root !== "undefined" && root && root.colorScheme
                                           && root.colorScheme.globalEQ
                                           && root.colorScheme.globalEQ.sliderLabelsColor !== undefined)
                                          ? root.colorScheme.globalEQ.sliderLabelsColor : "white"

    implicitWidth: 200
    implicitHeight: 30
    minimumValue: prop && prop.minimum !== undefined ? prop.minimum : 0
    maximumValue: prop && prop.maximum !== undefined ? prop.maximum : 0
    stepSize: 1
    wheelEnabled: false
    enabled: prop ? prop.enabled : true

    function __takeValue() {
        if (prop && prop.value !== undefined)
            value = prop.value
    }

    onPropChanged: __takeValue()
    Component.onCompleted: __takeValue()
    onValueChanged: {
        // Only while the range is the property's own: a range still on its
        // way would clamp the value.
        if (prop && prop.value !== undefined && minimumValue === prop.minimum
                && maximumValue === prop.maximum && prop.value !== value)
            prop.value = value
    }
    onPressedChanged: {
        if (prop && prop.acting !== undefined)
            prop.acting = pressed
    }

    Connections {
        target: slider.prop
        ignoreUnknownSignals: true
        function onValueChanged() { slider.__takeValue() }
    }

    Text {
        objectName: "sliderName"
        anchors.left: parent.left
        anchors.leftMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        visible: slider.displayNameVisible
        color: slider.__labelColor
        opacity: slider.enabled ? 1.0 : 0.3
        text: slider.prop && slider.prop.displayName !== undefined ? slider.prop.displayName : ""
    }
    Text {
        objectName: "sliderValue"
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        visible: slider.displayValueVisible
        color: slider.__labelColor
        opacity: slider.enabled ? 1.0 : 0.3
        text: {
            var p = slider.prop
            var t = p && p.string !== undefined ? p.string : ""
            return (p && (p.flags & 1)) ? "[%1]".arg(t) : "%1".arg(t)
        }
    }
}
