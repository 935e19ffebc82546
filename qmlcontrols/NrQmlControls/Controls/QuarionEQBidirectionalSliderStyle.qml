import QtQuick 2.4
import QtQuick.Controls 1.4
import NrQmlControls 1.0

// A groove filled from its centre towards the value, for values around a middle.
NrSliderStyle {
    id: sliderStyle

    handle: Rectangle {
        implicitWidth: control.height
        implicitHeight: control.height
        color: sliderStyle.handleColor
        opacity: control.enabled ? 1.0 : 0.3
    }

    groove: Rectangle {
        readonly property real offset: control.prop && control.prop.normalizedValue !== undefined
                                       ? control.prop.normalizedValue - 0.5 : 0
        implicitWidth: control.width
        implicitHeight: control.height
        color: sliderStyle.grooveColor

        Rectangle {
            objectName: "grooveFill"
            height: control.height
            width: Math.abs(parent.offset) * control.width
            x: parent.offset < 0 ? control.width / 2 - width : control.width / 2
            visible: parent.offset !== 0
            color: sliderStyle.grooveFilledColor
            clip: true
            Image {
                anchors.fill: parent
                source: "images/slider-fill.png"
                fillMode: Image.Tile
                horizontalAlignment: parent.parent.offset < 0 ? Image.AlignRight : Image.AlignLeft
            }
        }
        Rectangle {
            x: control.width / 2 - 1
            width: 2
            height: parent.height
            color: sliderStyle.handleColor
        }
    }
}
