import QtQuick 2.4
import QtQuick.Controls 1.4
import QtQuick.Controls.Styles 1.4

ButtonStyle {
    id: controlStyle

    property color backgroundColor: "#222222"
    property color borderColor: backgroundColor
    property color backgroundPressedColor: "#333333"
    property color textColor: "#ffffff"

    background: Rectangle {
        implicitWidth: 80
        implicitHeight: control.height
        color: control.pressed && control.enabled ? controlStyle.backgroundPressedColor : controlStyle.backgroundColor
        border.width: 1
        border.color: control.hovered && control.enabled ? controlStyle.backgroundPressedColor : controlStyle.borderColor
    }

    label: Text {
        text: control.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: control.enabled ? controlStyle.textColor : Qt.darker(controlStyle.textColor, 1.3)
    }
}
