import QtQuick 2.4
import QtQuick.Controls 1.4
import NrQmlControls 1.0

NrSliderStyle {
    id: sliderStyle

    handle: Rectangle {
        implicitWidth: control.height
        implicitHeight: control.height
        color: sliderStyle.handleColor
        opacity: control.enabled ? 1.0 : 0.3
    }

    groove: Rectangle {
        readonly property real fraction: (control.maximumValue !== control.minimumValue ? (control.value - control.minimumValue) / (control.maximumValue - control.minimumValue) : 0)
        implicitWidth: control.width
        implicitHeight: control.height
        color: sliderStyle.grooveColor

        Rectangle {
            objectName: "grooveFill"
            anchors.left: parent.left
            height: control.height
            width: parent.fraction * control.width - control.height * parent.fraction
            color: sliderStyle.grooveFilledColor
            opacity: control.enabled ? 1.0 : 0.3
            clip: true
            Image {
                anchors.left: parent.left
                height: parent.height
                width: parent.width
                source: "images/slider-fill.png"
                fillMode: Image.Tile
                horizontalAlignment: Image.AlignLeft
            }
        }
    }
}
