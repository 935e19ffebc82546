import QtQuick 2.3
import QtQuick.Controls 1.2
import ControlLayer 1.0
import "../../../Styles/FirmwareUpdate"

Rectangle {
    id: page
    objectName: "resultPage"

    property QObjProperty succeeded: ControlLayer.getProperty("/Updates/InstallationSucceeded")
    property QObjProperty postUpdateUrl: ControlLayer.getProperty("/Updates/PostUpdateUrl")
    property QObjProperty failUpdateUrl: ControlLayer.getProperty("/Updates/FailUpdateUrl")
    property QObjProperty selectedDevice: ControlLayer.getProperty("/Updates/SelectedDevice")
    property QObjProperty isDeviceSelected: ControlLayer.getProperty("/Updates/IsDeviceSelected")
    property QObjProperty installationCompleted: ControlLayer.getProperty("/Updates/InstallationCompleted")
    property alias web: web

    color: "transparent"

    WebPage {
        id: web
        objectName: "resultWeb"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 10
        height: page.height - 40 - 10
        // A binding: the outcome may be set after the page is built.
        url: page.succeeded.state ? page.postUpdateUrl.string : page.failUpdateUrl.string
        waitText: qsTr("Please wait. Loading important post-update instructions...")
    }
    Button {
        objectName: "resultContinueButton"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.margins: 8
        width: 80
        text: qsTr("Continue")
        style: DefaultButtonStyle {}
        onClicked: {
            page.selectedDevice.value = -1
            page.isDeviceSelected.state = false
            stackView.pop(null)
        }
    }
    Component.onDestruction: page.installationCompleted.state = false
}
