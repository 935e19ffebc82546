import QtQuick 2.3
import QtQuick.Layouts 1.1
import ControlLayer 1.0

Item {
    id: header
    objectName: "firmwareUpdateHeader"

    property QObjProperty isDeviceSelected: ControlLayer.getProperty("/Updates/IsDeviceSelected")
    property QObjProperty selectedComponent: ControlLayer.getProperty("/Updates/SelectedComponent")
    readonly property var device: UpdatesController.selectedDevice
    // The component chosen on a composite device, else the device itself.
    readonly property var shown: device && selectedComponent.value !== -1 && selectedComponent.value < device.components.length
                                 ? device.components[selectedComponent.value] : device

    implicitHeight: 120
    Layout.preferredHeight: 120

    RowLayout {
        anchors.fill: parent
        spacing: 10
        Image {
            objectName: "headerImage"
            Layout.preferredWidth: 80
            Layout.preferredHeight: 80
            fillMode: Image.PreserveAspectFit
            source: "qrc:/images/" + (header.shown && header.shown.smallImage ? header.shown.smallImage : "device-render-no-device-small.png")
        }
        ColumnLayout {
            spacing: 6
            Image {
                objectName: "headerLogo"
                source: "qrc:/images/" + (header.shown && header.shown.logo ? header.shown.logo : "device-logo-no-device.png")
            }
            RowLayout {
                Image { source: "qrc:/images/icon-firmware.png" }
                Text {
                    objectName: "headerVersion"
                    text: qsTr("Firmware Version ") + (header.shown ? header.shown.firmwareVersionString : "")
                    color: root.colorScheme.update.textColor
                    font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
                }
            }
        }
        Item { Layout.fillWidth: true }
    }
}
