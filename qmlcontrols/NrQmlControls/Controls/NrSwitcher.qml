import QtQuick 2.4
import ControlLayer 1.0
import NrQmlControls 1.0

// A row of segments, one per value of an integer property after a name area
// two segments wide. A click picks the segment under the pointer; Ctrl-click
// resets the property.
MouseArea {
    id: switcher

    property QObjProperty prop: null
    property int value: prop && prop.value !== undefined ? prop.value : 0
    property int count: prop && prop.maximum !== undefined ? prop.maximum + 1 : 0
    property Component style: NrSwitcherStyle {}
    property real itemWidth: width / (count + 2)

    implicitWidth: 120
    implicitHeight: 45
    hoverEnabled: true

    onValueChanged: {
        if (prop && prop.value !== undefined && prop.value !== value)
            prop.value = value
    }

    onClicked: {
        if (!prop)
            return
        if (mouse.modifiers & Qt.ControlModifier) {
            prop.value = prop.defaultValue
            mouse.accepted = true
            return
        }
        var picked = value
        for (var i = 2; i <= count + 1; ++i) {
            if (itemWidth * i <= mouse.x && mouse.x < itemWidth * (i + 1))
                picked = i - 2
        }
        prop.value = picked
    }

    Loader {
        objectName: "styleLoader"
        anchors.fill: parent
        property Item __control: switcher
        sourceComponent: switcher.style
    }
}
