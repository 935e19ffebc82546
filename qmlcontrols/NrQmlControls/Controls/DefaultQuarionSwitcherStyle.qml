import QtQuick 2.4
import NrQmlControls 1.0

NrSwitcherStyle {
    id: controlStyle

    property color nameLabelColor: "#ffffff"
    property color checkedLabelColor: "#ffffff"
    property color uncheckedLabelColor: "#9357A4"
    property color backgroundColor: "#202020"
    property color foregroundColor: "#9357A4"

    background: Component {
        Rectangle {
            color: controlStyle.backgroundColor

            Rectangle {
                objectName: "switcherHighlight"
                y: 0
                width: control.itemWidth
                height: parent.height
                x: control.itemWidth * (2 + control.value)
                color: controlStyle.foregroundColor
                Behavior on x {
                    enabled: control.containsMouse
                    NumberAnimation { duration: 120; easing.type: Easing.InQuad }
                }
            }
            Text {
                x: 4
                width: 2 * control.itemWidth - 4
                anchors.verticalCenter: parent.verticalCenter
                elide: Text.ElideRight
                color: controlStyle.nameLabelColor
                text: control.prop && control.prop.displayName !== undefined ? control.prop.displayName : ""
            }
            Repeater {
                model: control.count
                Text {
                    x: control.itemWidth * (2 + index)
                    width: control.itemWidth
                    anchors.verticalCenter: parent.verticalCenter
                    horizontalAlignment: Text.AlignHCenter
                    color: index === control.value ? controlStyle.checkedLabelColor : controlStyle.uncheckedLabelColor
                    text: {
                        var p = control.prop
                        var strings = p && p.displayStrings !== undefined ? p.displayStrings : []
                        var t = strings[index] !== undefined ? strings[index] : ""
                        return (p && (p.flags & 1)) ? "[%1]".arg(t) : "%1".arg(t)
                    }
                }
            }
        }
    }
}
