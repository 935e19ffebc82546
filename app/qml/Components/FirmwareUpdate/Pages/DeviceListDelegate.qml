import QtQuick 2.3
import QtQuick.Layouts 1.1
import ControlLayer 1.0

Rectangle {
    // Not "row": the component delegates below get a "row" of their own
    // from their model, which would hide this id from their bindings.
    id: deviceRow
    objectName: "deviceRow" + index

    readonly property var device: model.object
    readonly property bool verified: device ? device.isEnvironmentVerified : false
    readonly property int componentCount: device ? device.components.length : 0
    readonly property var colors: root.colorScheme.deviceListDelegate
    property QObjProperty selectedDevice: ControlLayer.getProperty("/Updates/SelectedDevice")
    property QObjProperty selectedComponent: ControlLayer.getProperty("/Updates/SelectedComponent")
    readonly property int deviceIndex: index

    height: 160 + 42 * componentCount
    border.width: 2
    radius: 4
    color: {
        var base = verified ? colors.enabledBackgroundColor : colors.disabledBackgroundColor
        return mouseArea.pressed ? Qt.lighter(base, 1.2) : mouseArea.containsMouse ? Qt.lighter(base, 1.4) : base
    }
    border.color: {
        var base = verified ? colors.enabledBorderColor : colors.disabledBorderColor
        return mouseArea.pressed ? Qt.lighter(base, 1.2) : mouseArea.containsMouse ? Qt.lighter(base, 1.4) : base
    }
    Behavior on color { ColorAnimation { duration: 100 } }

    MouseArea {
        id: mouseArea
        objectName: "deviceRowMouseArea"
        anchors.fill: parent
        hoverEnabled: true
        enabled: deviceRow.verified && deviceRow.componentCount === 0
        onClicked: {
            deviceRow.selectedComponent.value = -1
            deviceRow.selectedDevice.value = deviceRow.deviceIndex
        }
    }

    RowLayout {
        anchors.fill: parent
        anchors.margins: 10
        spacing: 10
        Image {
            objectName: "deviceImage"
            Layout.preferredWidth: 140
            Layout.preferredHeight: 140
            Layout.alignment: Qt.AlignTop
            fillMode: Image.PreserveAspectFit
            source: deviceRow.device ? "qrc:/images/" + deviceRow.device.image : ""
            opacity: deviceRow.verified ? 1.0 : 0.3
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 4
            Item { height: 20 }
            Text {
                objectName: "deviceName"
                Layout.fillWidth: true
                text: deviceRow.device ? deviceRow.device.officialName : ""
                color: root.colorScheme.update.textColor
                font.pointSize: ScriptRoot.getDpiIndependentFontSize(18)
            }
            Text {
                objectName: "deviceVersion"
                Layout.fillWidth: true
                text: deviceRow.verified && deviceRow.device ? deviceRow.device.firmwareVersionString : ""
                color: root.colorScheme.update.textColor
                font.pointSize: ScriptRoot.getDpiIndependentFontSize(12)
            }
            Text {
                objectName: "driverProblemText"
                visible: !deviceRow.verified
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                textFormat: Text.StyledText
                color: root.colorScheme.update.textColor
                linkColor: root.colorScheme.loginDialog.linkColor
                font.pointSize: ScriptRoot.getDpiIndependentFontSize(12)
                text: qsTr("The transmitter was not detected correctly. ") + "<a href=\""
                      + ScriptRoot.siteAddress("/dispatch/?page=baddriver") + "\">"
                      + qsTr("Please click this link to resolve the problem") + "</a>"
                onLinkActivated: Qt.openUrlExternally(link)
            }
            Repeater {
                model: deviceRow.device ? deviceRow.device.components : []
                delegate: ComponentDelegate {
                    Layout.fillWidth: true
                    component: modelData
                    componentIndex: index
                    deviceIndex: deviceRow.deviceIndex
                    verified: deviceRow.verified
                }
            }
        }
    }
}
