import QtQuick 2.4
import QtGraphicalEffects 1.0
import ControlLayer 1.0
import NrQmlControls 1.0

// A ring of a conical gradient that turns while the indicator runs.
NrBusyIndicatorStyle {
    id: controlStyle

    property color backgroundColor: "#000000"
    property color indicatorColor: "#ffffff"

    background: Component {
        Item {
            implicitWidth: control.implicitWidth
            implicitHeight: control.implicitHeight

            ConicalGradient {
                id: ring
                objectName: "busyRing"
                width: control.implicitWidth
                height: control.implicitHeight
                source: maskHolder
                gradient: Gradient {
                    GradientStop { position: 0.0; color: controlStyle.backgroundColor }
                    GradientStop { position: 1.0; color: controlStyle.indicatorColor }
                }

                NumberAnimation on angle {
                    objectName: "busyTurn"
                    from: 0
                    to: 360
                    duration: 2500
                    loops: Animation.Infinite
                    running: control.running
                }
            }

            // The shape of the ring: a circle centred in an item of the ring's
            // size, since the effect stretches its source over its whole area.
            Item {
                id: maskHolder
                visible: false
                width: ring.width
                height: ring.height
                Rectangle {
                    objectName: "busyMask"
                    anchors.centerIn: parent
                    width: control.implicitWidth - control.implicitWidth / 12.5
                    height: control.implicitHeight - control.implicitHeight / 12.5
                    radius: width / 2
                    color: controlStyle.backgroundColor
                }
            }

            Rectangle {
                objectName: "busyCover"
                anchors.centerIn: ring
                width: control.implicitWidth - control.implicitWidth / 6.5
                height: control.implicitHeight - control.implicitHeight / 6.5
                radius: width / 2
                color: controlStyle.backgroundColor
            }
        }
    }
}
