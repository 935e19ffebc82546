import QtQuick 2.4
import QtGraphicalEffects 1.0
import NrQmlControls 1.0

NrKnobStyle {
    id: controlStyle

    property color handleColor: "#C12017"
    property color fillColor: "#61100D"
    property color strokeColor: "#212225"
    property color labelColor: "#818181"

    background: Component {
        Item {
            Canvas {
                id: canvas
                anchors.fill: parent
                property real angle: control.__angle
                onAngleChanged: requestPaint()
                onPaint: {
                    var ctx = getContext("2d")
                    ctx.reset()
                    var cx = width / 2
                    var cy = height / 2
                    var low = (control.edgeAngles + 90) * Math.PI / 180
                    var high = (90 - control.edgeAngles) * Math.PI / 180
                    ctx.lineWidth = 2
                    ctx.strokeStyle = controlStyle.strokeColor
                    ctx.beginPath()
                    ctx.arc(cx, cy, width / 2 - 2, low, high, false)
                    ctx.stroke()
                    ctx.beginPath()
                    ctx.arc(cx, cy, width / 2 - 14, low, high, false)
                    ctx.stroke()
                    ctx.lineWidth = 7
                    ctx.strokeStyle = controlStyle.fillColor
                    ctx.beginPath()
                    ctx.arc(cx, cy, width / 2 - 8, low, (control.__angle + 90) * Math.PI / 180, false)
                    ctx.stroke()
                }
            }
            Text {
                anchors.bottom: parent.bottom
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.margins: 4
                horizontalAlignment: Text.AlignHCenter
                color: controlStyle.labelColor
                text: control.prop && control.prop.displayName !== undefined ? control.prop.displayName : ""
            }
            Text {
                anchors.centerIn: parent
                color: controlStyle.handleColor
                text: control.prop && control.prop.displayValue !== undefined ? control.prop.displayValue : ""
            }
        }
    }

    handle: Component {
        Item {
            objectName: "knobHandle"
            readonly property real __radians: (control.__angle + 90) * Math.PI / 180
            width: 32
            height: 32
            x: control.width / 2 + 35 * Math.cos(__radians) - 16
            y: control.height / 2 + 35 * Math.sin(__radians)
            transform: Rotation {
                origin.x: 16
                origin.y: 0
                angle: control.edgeAngles + (360 - 2 * control.edgeAngles)
                       * (control.prop && control.prop.normalizedValue !== undefined ? control.prop.normalizedValue : 0)
            }
            Image {
                id: picture
                anchors.fill: parent
                source: "images/knob-handle.png"
                visible: false
            }
            ColorOverlay {
                anchors.fill: picture
                source: picture
                color: controlStyle.handleColor
            }
        }
    }
}
