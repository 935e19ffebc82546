import QtQuick 2.4
import QtQuick.Controls 1.4
import QtQuick.Controls.Styles 1.4
import ControlLayer 1.0

// Four cells: the name over the first two, then the texts of the two states,
// with a highlight under the current one.
CheckBoxStyle {
    id: controlStyle

    property string displayName: control.prop && control.prop.displayName !== undefined ? control.prop.displayName : ""
    property var displayStrings: control.prop && control.prop.displayStrings !== undefined ? control.prop.displayStrings : ["", ""]
    property color nameLabelColor: "#ffffff"
    property color backgroundColor: "#202020"
    property color checkedLabelColor: "#ffffff"
    property color uncheckedLabelColor: "#aaaaaa"
    property color switcherColor: "white"

    function __shown(text) {
        var flags = control.prop ? control.prop.flags : undefined
        var t = text !== undefined ? text : ""
        return (flags & 1) ? "[%1]".arg(t) : "%1".arg(t)
    }

    label: Item {}
    indicator: Item {}
    spacing: 0

    background: Rectangle {
        readonly property real cell: control.width / 4
        implicitWidth: control.width
        implicitHeight: control.height
        color: controlStyle.backgroundColor
        opacity: control.enabled ? 1.0 : 0.3

        Rectangle {
            objectName: "switchHighlight"
            y: 0
            width: parent.cell
            height: parent.height
            x: control.checked ? 3 * parent.cell : 2 * parent.cell
            color: controlStyle.switcherColor
            Behavior on x {
                enabled: control.hovered
                NumberAnimation { duration: 120; easing.type: Easing.InQuad }
            }
        }
        Text {
            x: 4
            width: 2 * parent.cell - 4
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignLeft
            elide: Text.ElideRight
            color: controlStyle.nameLabelColor
            text: controlStyle.displayName
        }
        Text {
            x: 2 * parent.cell
            width: parent.cell
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignHCenter
            color: control.checked ? controlStyle.uncheckedLabelColor : controlStyle.checkedLabelColor
            text: controlStyle.__shown(controlStyle.displayStrings[0])
        }
        Text {
            x: 3 * parent.cell
            width: parent.cell
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignHCenter
            color: control.checked ? controlStyle.checkedLabelColor : controlStyle.uncheckedLabelColor
            text: controlStyle.__shown(controlStyle.displayStrings[1])
        }
    }
}
