import QtQuick 2.3
import ControlLayer 1.0

MouseArea {
    id: area
    objectName: "componentRow" + componentIndex

    property var component: null
    property int componentIndex: -1
    property int deviceIndex: -1
    property bool verified: false
    readonly property var colors: root.colorScheme.componentListDelegate
    property QObjProperty selectedDevice: ControlLayer.getProperty("/Updates/SelectedDevice")
    property QObjProperty selectedComponent: ControlLayer.getProperty("/Updates/SelectedComponent")

    height: 40
    implicitHeight: 40
    hoverEnabled: true
    enabled: verified
    onClicked: {
        selectedComponent.value = componentIndex
        selectedDevice.value = deviceIndex
    }

    Rectangle {
        anchors.fill: parent
        border.width: 2
        radius: 4
        color: {
            var base = area.verified ? area.colors.enabledBackgroundColor : area.colors.disabledBackgroundColor
            return area.pressed ? Qt.lighter(base, 1.2) : area.containsMouse ? Qt.lighter(base, 1.4) : base
        }
        border.color: {
            var base = area.verified ? area.colors.enabledBorderColor : area.colors.disabledBorderColor
            return area.pressed ? Qt.lighter(base, 1.2) : area.containsMouse ? Qt.lighter(base, 1.4) : base
        }
        Behavior on color { ColorAnimation { duration: 100 } }
        Row {
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 10
            spacing: 20
            Text {
                text: area.component ? area.component.name : ""
                color: root.colorScheme.update.textColor
                font.pointSize: ScriptRoot.getDpiIndependentFontSize(12)
            }
            Text {
                text: area.component ? area.component.firmwareVersionString : ""
                color: root.colorScheme.update.textColor
                font.pointSize: ScriptRoot.getDpiIndependentFontSize(12)
            }
        }
    }
}
