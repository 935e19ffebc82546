import QtQuick 2.4
import QtQuick.Controls 1.4
import QtQuick.Controls.Styles 1.4

// The update progress: a bar filled from the left in proportion to the value.
ProgressBarStyle {
    id: controlStyle

    property color backgroundColor: "#474747"
    property color foregroundColor: "#a21b19"

    panel: Rectangle {
        implicitWidth: 200
        implicitHeight: 10
        color: controlStyle.backgroundColor

        Rectangle {
            objectName: "progressFill"
            anchors.left: parent.left
            height: parent.height
            width: control.maximumValue > 0 ? parent.width * control.value / control.maximumValue : 0
            antialiasing: true
            color: controlStyle.foregroundColor
        }
    }
}
