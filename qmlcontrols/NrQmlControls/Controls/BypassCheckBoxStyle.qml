import QtQuick 2.4
import QtQuick.Controls 1.4
import QtQuick.Controls.Styles 1.4

CheckBoxStyle {
    background: Item {}
    label: Item {}
    indicator: Rectangle {
        implicitWidth: control.width
        implicitHeight: control.width
        color: "transparent"
        Image {
            anchors.centerIn: parent
            source: "images/btn-bypass.png"
            fillMode: Image.Pad
            opacity: control.checked ? 1.0 : (control.hovered ? 0.3 : 0.2)
        }
    }
}
