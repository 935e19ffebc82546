import QtQuick 2.3
import QtQuick.Layouts 1.1
import ControlLayer 1.0

ColumnLayout {
    id: area
    objectName: "firmwareUpdateArea"

    property QObjProperty isDeviceSelected: ControlLayer.getProperty("/Updates/IsDeviceSelected")

    anchors.fill: parent
    spacing: 0

    FirmwareUpdateHeader {
        Layout.fillWidth: true
        Layout.margins: 10
        visible: area.isDeviceSelected.state && updateLoader.status === Loader.Ready
    }
    Loader {
        id: updateLoader
        objectName: "updateLoader"
        Layout.fillWidth: true
        Layout.fillHeight: true
        asynchronous: true
        visible: status === Loader.Ready
        source: area.isDeviceSelected.state ? "FirmwareUpdateStackView.qml" : "Pages/StartPage.qml"
    }
}
