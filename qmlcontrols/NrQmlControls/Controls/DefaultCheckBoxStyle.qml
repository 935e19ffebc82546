import QtQuick 2.4
import QtQuick.Controls 1.4
import QtQuick.Controls.Styles 1.4

// A sliding switch: the handle sits at the right while checked, the text on
// the free side.
CheckBoxStyle {
    id: controlStyle

    property color backgroundColor: "#0D0D0D"
    property color handleColor: "#777777"

    label: Item {}
    indicator: Item {}
    spacing: 0

    background: Item {
        implicitWidth: control.width
        implicitHeight: control.height

        Rectangle {
            anchors.fill: parent
            color: control.hovered ? Qt.lighter(controlStyle.backgroundColor, 1.1) : controlStyle.backgroundColor
            border.width: 1
            border.color: Qt.lighter(controlStyle.backgroundColor, 1.5)
        }

        Text {
            id: caption
            anchors.verticalCenter: parent.verticalCenter
            x: control.checked ? 4 : parent.width - width - 4
            text: control.text
            color: "white"
            opacity: 0.6

            NumberAnimation {
                id: fadeIn
                target: caption
                property: "opacity"
                from: 0
                to: 0.6
                duration: 150
                easing.type: Easing.InQuad
            }
            Connections {
                target: control
                function onCheckedChanged() { fadeIn.restart() }
            }
        }

        Rectangle {
            objectName: "checkBoxHandle"
            y: 2
            height: parent.height - 4
            width: control.width / 3 - 4
            x: control.checked ? parent.width - width - 2 : 2
            color: controlStyle.handleColor
            Behavior on x { NumberAnimation { duration: 120; easing.type: Easing.InQuad } }
        }
    }
}
