import QtQuick 2.3
import QtQuick.Controls 1.2
import QtQuick.Layouts 1.1
import ControlLayer 1.0
import "../../../Styles/FirmwareUpdate"

Rectangle {
    id: page
    objectName: "resultPage"

    property QObjProperty succeeded: ControlLayer.getProperty("/Updates/InstallationSucceeded")
    property QObjProperty status: ControlLayer.getProperty("/Updates/Status")
    property QObjProperty postUpdateUrl: ControlLayer.getProperty("/Updates/PostUpdateUrl")
    property QObjProperty failUpdateUrl: ControlLayer.getProperty("/Updates/FailUpdateUrl")
    property QObjProperty selectedDevice: ControlLayer.getProperty("/Updates/SelectedDevice")
    property QObjProperty isDeviceSelected: ControlLayer.getProperty("/Updates/IsDeviceSelected")
    property QObjProperty installationCompleted: ControlLayer.getProperty("/Updates/InstallationCompleted")
    property alias web: web

    color: "transparent"

    // The outcome in the program's own words, whatever the web page says or
    // whether it loads at all.
    RowLayout {
        id: outcome
        objectName: "resultOutcome"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 10
        spacing: 10
        Image {
            objectName: "resultIcon"
            Layout.alignment: Qt.AlignTop
            source: page.succeeded.state ? "qrc:/images/icon-success.png" : "qrc:/images/icon-failure.png"
        }
        Text {
            objectName: "resultStatusText"
            Layout.fillWidth: true
            Layout.minimumHeight: 40
            verticalAlignment: Text.AlignVCenter
            // A failure's reason may come from outside: shown as it stands, never as markup.
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
            text: page.status.string
            color: root.colorScheme.update.textColor
            font.pointSize: ScriptRoot.getDpiIndependentFontSize(12)
        }
    }
    WebPage {
        id: web
        objectName: "resultWeb"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: outcome.bottom
        anchors.bottom: parent.bottom
        anchors.margins: 10
        anchors.bottomMargin: 40
        // A binding: the outcome may be set after the page is built.
        url: page.succeeded.state ? page.postUpdateUrl.string : page.failUpdateUrl.string
        waitText: qsTr("Please wait. Loading important post-update instructions...")
        hideFailed: true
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
