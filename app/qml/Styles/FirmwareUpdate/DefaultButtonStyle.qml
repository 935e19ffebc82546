import QtQuick 2.3
import QtQuick.Controls 1.2
import QtQuick.Controls.Styles 1.2

ButtonStyle {
    id: buttonStyle

    property color backgroundColor: "#222222"
    property color textColor: "#ffffff"

    background: Rectangle {
        implicitWidth: control.width
        color: control.pressed ? Qt.lighter(buttonStyle.backgroundColor, 1.4)
                               : control.hovered ? Qt.lighter(buttonStyle.backgroundColor, 1.2) : buttonStyle.backgroundColor
        border.width: 2
        border.color: Qt.lighter(buttonStyle.backgroundColor, 1.2)
        radius: 4
        Behavior on color { ColorAnimation { duration: 100 } }
    }
    label: Text {
        objectName: "buttonLabel"
        text: control.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
        color: control.enabled ? buttonStyle.textColor : Qt.darker(buttonStyle.textColor, 2.0)
    }
}
