import QtQuick 2.3
import ControlLayer 1.0

Image {
    id: loginPage
    objectName: "loginPage"

    property QObjProperty isLoggedIn: ControlLayer.getProperty("/Account/IsLoggedIn")

    source: "qrc:/images/bg-login-page.png"
    fillMode: Image.Pad
    verticalAlignment: Image.AlignTop

    LoginDialog {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 270
        visible: !loginPage.isLoggedIn.state
    }
}
