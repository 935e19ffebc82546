import QtQuick 2.3
import QtQuick.Controls 1.2
import QtQuick.Layouts 1.1
import ControlLayer 1.0
import NrQmlControls 1.0
import "../../../Styles/FirmwareUpdate"

ColumnLayout {
    id: page
    objectName: "updatesListPage"

    property QObjProperty isFetching: ControlLayer.getProperty("/Updates/IsFetching")
    property QObjProperty fetchError: ControlLayer.getProperty("/Updates/FetchError")
    property QObjProperty fetch: ControlLayer.getProperty("/Updates/Fetch")
    property QObjProperty isOfflineMode: ControlLayer.getProperty("/Account/IsOfflineMode")
    property QObjProperty localFilePath: ControlLayer.getProperty("/Updates/LocalFilePath")
    property QObjProperty description: ControlLayer.getProperty("/Updates/CurrentUpdateDescription")
    property QObjProperty currentUpdateIndex: ControlLayer.getProperty("/Updates/CurrentUpdateIndex")
    property QObjProperty confirmUpdate: ControlLayer.getProperty("/Updates/ConfirmUpdate")
    property QObjProperty selectedDevice: ControlLayer.getProperty("/Updates/SelectedDevice")
    property QObjProperty isDeviceSelected: ControlLayer.getProperty("/Updates/IsDeviceSelected")
    readonly property int releaseCount: releaseList.count

    spacing: 8

    SelectFileEntry {
        Layout.fillWidth: true
        Layout.leftMargin: 10
        Layout.rightMargin: 14
    }
    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        visible: page.isFetching.state
        Text {
            objectName: "fetchingText"
            text: qsTr("Please wait. Fetching updates... ")
            color: root.colorScheme.update.textColor
            font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
        }
        NrBusyIndicator {
            objectName: "fetchingBusy"
            implicitWidth: 24
            implicitHeight: 24
            running: page.isFetching.state
            style: DefaultBusyIndicatorStyle { backgroundColor: root.colorScheme.update.backgroundColor }
        }
    }
    Text {
        objectName: "fetchErrorText"
        Layout.alignment: Qt.AlignHCenter
        visible: page.fetchError.string !== ""
        text: page.fetchError.string
        color: root.colorScheme.update.textColor
        font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
    }
    Text {
        objectName: "noUpdatesText"
        Layout.alignment: Qt.AlignHCenter
        visible: page.fetchError.string === "" && !page.isFetching.state && page.releaseCount === 0
        text: page.isOfflineMode.state
              ? qsTr("Updates are not available in Offline Mode. You can choose a local file to update from.")
              : qsTr("There are no available updates for this device.")
        color: root.colorScheme.update.textColor
        font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
    }
    ScrollView {
        objectName: "releaseScrollView"
        Layout.fillWidth: true
        Layout.fillHeight: true
        visible: !page.isFetching.state && page.fetchError.string === ""
        style: UpdaterScrollViewStyle {}
        ListView {
            id: releaseList
            objectName: "releaseList"
            // The scroll view fills its viewport with the list and scrolls by the
            // viewport's height: the margins above and below the rows are the
            // list's own, so its end shows the last row whole.
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            header: Item { height: 10 }
            footer: Item { height: 10 }
            interactive: false
            spacing: 4
            model: UpdatesController.updateListModel
            delegate: UpdatesListDelegate {
                width: releaseList.width
                onUpdateClicked: {
                    page.localFilePath.string = ""
                    page.description.string = ""
                    page.currentUpdateIndex.value = index
                    page.confirmUpdate.state = true
                }
            }
        }
    }
    Item { Layout.fillHeight: true; visible: !releaseList.parent.visible }
    RowLayout {
        Layout.fillWidth: true
        Layout.margins: 10
        Button {
            objectName: "backButton"
            Layout.preferredWidth: 80
            text: qsTr("Back")
            style: DefaultButtonStyle {}
            onClicked: {
                page.selectedDevice.value = -1
                page.isDeviceSelected.state = false
                if (stackView)
                    stackView.pop(null)
            }
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "retryButton"
            Layout.preferredWidth: 80
            text: qsTr("Retry")
            style: DefaultButtonStyle {}
            visible: !page.isFetching.state && !page.isOfflineMode.state
                     && (page.fetchError.string !== "" || page.releaseCount === 0)
            onClicked: page.fetch.state = true
        }
    }

    Component.onCompleted: {
        if (!page.isOfflineMode.state)
            page.fetch.state = true
    }
}
