import QtQuick 2.3
import QtQuick.Controls 1.2
import ControlLayer 1.0
import "../../../Styles/FirmwareUpdate"

Rectangle {
    id: page
    objectName: "preUpdatePage"

    property QObjProperty preUpdateUrl: ControlLayer.getProperty("/Updates/PreUpdateUrl")
    property QObjProperty showPreUpdate: ControlLayer.getProperty("/Updates/ShowPreUpdateInstruction")
    property QObjProperty installUpdate: ControlLayer.getProperty("/Updates/InstallUpdate")
    property alias web: web

    color: "transparent"

    WebPage {
        id: web
        objectName: "preUpdateWeb"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 10
        height: page.height - 40 - 10
        url: page.preUpdateUrl.string
        waitText: qsTr("Please wait. Loading important pre-update instructions...")
    }
    Button {
        objectName: "preUpdateBackButton"
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: 8
        width: 80
        text: qsTr("Back")
        style: DefaultButtonStyle {}
        onClicked: stackView.pop()
    }
    Button {
        objectName: "nextButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 8
        width: 80
        text: qsTr("Next")
        style: DefaultButtonStyle {}
        onClicked: {
            page.showPreUpdate.state = false
            page.installUpdate.state = true
        }
    }
}
