import QtQuick 2.4
import ControlLayer 1.0
import NrQmlControls 1.0

// A combo box in the right half with its property's name in the left half.
Rectangle {
    id: labeled

    property alias model: combo.model
    property alias prop: combo.prop
    property alias currentIndex: combo.currentIndex
    property alias style: combo.style
    property alias dropdownItemHeight: combo.dropdownItemHeight

    color: hover.containsMouse ? Qt.lighter(combo.style.backgroundColor, 1.2) : combo.style.backgroundColor

    MouseArea {
        id: hover
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.NoButton
    }
    Text {
        anchors.left: parent.left
        anchors.leftMargin: 3
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width / 2 - 3
        elide: Text.ElideRight
        color: "white"
        text: combo.prop && combo.prop.displayName !== undefined ? combo.prop.displayName : ""
    }
    NrComboBox {
        id: combo
        objectName: "innerComboBox"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: parent.width / 2
    }
}
