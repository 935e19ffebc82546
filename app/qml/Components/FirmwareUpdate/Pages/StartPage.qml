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
        objectName: "deviceScrollView"
        Layout.fillWidth: true
        Layout.fillHeight: true
        style: UpdaterScrollViewStyle {}
        ListView {
            id: deviceList
            objectName: "deviceList"
            // The scroll view fills its viewport with the list and scrolls by the
            // viewport's height: the margins above and below the rows are the
            // list's own, so its end shows the last row whole.
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            header: Item { height: 10 }
            footer: Item { height: 10 }
            interactive: false
            spacing: 12
            model: UpdatesController.deviceListModel
            delegate: DeviceListDelegate {
                width: deviceList.width
            }
        }
    }
}
