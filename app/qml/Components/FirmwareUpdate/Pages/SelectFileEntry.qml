import QtQuick 2.3
import QtQuick.Controls 1.2
import QtQuick.Dialogs 1.1
import QtQuick.Layouts 1.1
import ControlLayer 1.0
import NrQmlControls 1.0
import "../../../Styles/FirmwareUpdate"

Rectangle {
    id: entry
    objectName: "selectFileEntry"

    property QObjProperty localFilePath: ControlLayer.getProperty("/Updates/LocalFilePath")
    property QObjProperty showEULA: ControlLayer.getProperty("/Updates/ShowEULA")
    property QObjProperty selectedComponent: ControlLayer.getProperty("/Updates/SelectedComponent")
    readonly property var device: UpdatesController.selectedDevice
    readonly property string filter: {
        if (!device)
            return ""
        var c = selectedComponent.value
        return c !== -1 && c < device.components.length ? device.components[c].fileNameFilter : device.fileNameFilter
    }
    property alias fileDialog: dialog

    height: 46
    Layout.preferredHeight: 46
    color: root.colorScheme.update.foregroundColor
    border.width: 2
    border.color: Qt.lighter(color, 1.2)
    radius: 4

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 8
        Image { source: "qrc:/images/icon-firmware.png" }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Text {
                text: qsTr("Local file")
                color: root.colorScheme.update.textColor
                font.pointSize: ScriptRoot.getDpiIndependentFontSize(16)
            }
            Text {
                objectName: "localFilePathText"
                Layout.fillWidth: true
                text: entry.localFilePath.string
                elide: Text.ElideMiddle
                color: root.colorScheme.update.textColor
                font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
            }
        }
        Button {
            objectName: "chooseFileButton"
            Layout.preferredWidth: 80
            Layout.preferredHeight: 26
            text: qsTr("Choose File")
            style: DefaultButtonStyle { backgroundColor: root.colorScheme.update.updateButtonColor }
            onClicked: dialog.open()
        }
        NrButton {
            objectName: "localUpdateButton"
            Layout.preferredWidth: 80
            Layout.preferredHeight: 26
            prop: entry.showEULA
            text: qsTr("Update")
            enabled: entry.localFilePath.string !== ""
            style: DefaultButtonStyle { backgroundColor: root.colorScheme.update.updateButtonColor }
        }
    }

    FileDialog {
        id: dialog
        objectName: "fileDialog"
        title: qsTr("Choose a file")
        selectExisting: true
        selectFolder: false
        selectMultiple: false
        nameFilters: [entry.filter, qsTr("All files (*)")]
        onAccepted: entry.localFilePath.string = fileUrl.toString()
    }
}
