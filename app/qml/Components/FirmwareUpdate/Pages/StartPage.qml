import QtQuick 2.3
import QtQuick.Controls 1.2
import QtQuick.Layouts 1.1
import "../../../Styles/FirmwareUpdate"

ColumnLayout {
    objectName: "startPage"
    spacing: 0

    Item {
        Layout.fillWidth: true
        Layout.preferredHeight: 120
        Text {
            objectName: "selectDeviceText"
            anchors.centerIn: parent
            text: qsTr("Select device to update")
            color: root.colorScheme.update.textColor
            font.pointSize: ScriptRoot.getDpiIndependentFontSize(14)
        }
    }
    ScrollView {
        Layout.fillWidth: true
        Layout.fillHeight: true
        style: UpdaterScrollViewStyle {}
        ListView {
            id: deviceList
            objectName: "deviceList"
            anchors.fill: parent
            anchors.margins: 10
            interactive: false
            spacing: 12
            model: UpdatesController.deviceListModel
            delegate: DeviceListDelegate {
                width: deviceList.width
            }
        }
    }
}
