import QtQuick 2.4
import ControlLayer 1.0
import NrQmlControls 1.0

NrProgressIndicatorStyle {
    id: controlStyle

    property color backgroundColor: "#111111"
    property color borderColor: "#999999"
    property color progressColor: "#4c4c4c"
    property color textColor: "#888888"

    progressIndicator: Component {
        Rectangle {
            id: frame
            objectName: "progressFrame"
            width: control.width
            height: control.height
            color: controlStyle.backgroundColor
            border.width: 1
            border.color: controlStyle.borderColor
            visible: !!(control.runningProp && control.runningProp.state)

            Text {
                objectName: "progressText"
                y: 3
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                color: controlStyle.textColor
                text: {
                    var p = control.progressProp
                    if (!p)
                        return ""
                    return (p.displayName !== undefined ? p.displayName : "")
                            + (p.displayValue !== undefined ? p.displayValue : "")
                }
            }

            Rectangle {
                objectName: "progressBar"
                x: 5
                y: 25
                height: 5
                color: controlStyle.progressColor
                width: {
                    var p = control.progressProp
                    var v = p && p.normalizedValue !== undefined ? p.normalizedValue : 0
                    return Math.max(0, v * control.width - 10)
                }
            }

            SequentialAnimation {
                id: flash
                ColorAnimation { target: frame; property: "border.color"; to: "#ffffff"; duration: 50; easing.type: Easing.InOutQuad }
                ColorAnimation { target: frame; property: "border.color"; to: "#000000"; duration: 50; easing.type: Easing.InOutQuad }
                ColorAnimation { target: frame; property: "border.color"; to: "#ffffff"; duration: 50; easing.type: Easing.InOutQuad }
                ColorAnimation { target: frame; property: "border.color"; to: "#000000"; duration: 50; easing.type: Easing.InOutQuad }
                ColorAnimation { target: frame; property: "border.color"; to: controlStyle.borderColor; duration: 50; easing.type: Easing.InOutQuad }
            }

            Connections {
                target: control
                function onBlinkingChanged() {
                    if (control.blinking)
                        flash.restart()
                }
            }
        }
    }
}
