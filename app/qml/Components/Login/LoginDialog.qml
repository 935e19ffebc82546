import QtQuick 2.3
import QtQuick.Controls 1.2
import QtQuick.Layouts 1.1
import ControlLayer 1.0
import NrQmlControls 1.0

Rectangle {
    id: box
    objectName: "loginDialog"

    property QObjProperty username: ControlLayer.getProperty("/Account/Username")
    property QObjProperty password: ControlLayer.getProperty("/Account/Password")
    property QObjProperty login: ControlLayer.getProperty("/Account/Login")
    property QObjProperty isLoggingIn: ControlLayer.getProperty("/Account/IsLoggingIn")
    property QObjProperty rememberMe: ControlLayer.getProperty("/Account/RememberMe")
    property QObjProperty errorString: ControlLayer.getProperty("/Account/ErrorString")
    property QObjProperty isOfflineMode: ControlLayer.getProperty("/Account/IsOfflineMode")
    property QObjProperty isLoggedIn: ControlLayer.getProperty("/Account/IsLoggedIn")

    readonly property bool canSignIn: !isLoggingIn.state && usernameField.text !== "" && passwordField.text !== ""

    width: 290
    // Grows by the lines a long error text wraps onto.
    height: 220 + errorLine.height * (errorLine.lineCount - 1) / Math.max(1, errorLine.lineCount)
    color: root.colorScheme.loginDialog.backgroundColor

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 26
        spacing: 6

        Item { height: 10 }
        NrTextField {
            id: usernameField
            objectName: "usernameField"
            Layout.fillWidth: true
            Layout.preferredHeight: 24
            prop: box.username
            placeholderText: qsTr("Username")
            enabled: !box.isLoggingIn.state
            enableByDoubleClick: false
            // The click that ends the typing also reaches the other field or the button.
            swallowOutsidePress: false
            Component.onCompleted: forceActiveFocus()
        }
        NrTextField {
            id: passwordField
            objectName: "passwordField"
            Layout.fillWidth: true
            Layout.preferredHeight: 24
            prop: box.password
            placeholderText: qsTr("Password")
            echoMode: TextInput.Password
            enabled: !box.isLoggingIn.state
            enableByDoubleClick: false
            swallowOutsidePress: false
            onAccepted: {
                if (box.canSignIn) {
                    box.login.state = true
                    box.login.state = false
                }
            }
        }
        RowLayout {
            spacing: 6
            NrButton {
                objectName: "signInButton"
                Layout.preferredWidth: 80
                Layout.preferredHeight: 24
                prop: box.login
                text: qsTr("Sign In")
                enabled: box.canSignIn
            }
            NrBusyIndicator {
                objectName: "signInBusy"
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
                visible: box.isLoggingIn.state
                running: box.isLoggingIn.state
                implicitWidth: 24
                implicitHeight: 24
                style: DefaultBusyIndicatorStyle { backgroundColor: root.colorScheme.loginDialog.backgroundColor }
            }
            Text {
                text: qsTr("Remember Me")
                color: root.colorScheme.loginDialog.textColor
                font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
            }
            NrCheckBox {
                objectName: "rememberMeCheckBox"
                prop: box.rememberMe
                text: ""
                enabled: !box.isLoggingIn.state
            }
        }
        Text {
            objectName: "accountLink"
            Layout.alignment: Qt.AlignHCenter
            textFormat: Text.StyledText
            font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
            linkColor: root.colorScheme.loginDialog.linkColor
            text: "<a href=\"" + ScriptRoot.siteAddress("/login.html") + "\">" + qsTr("Create Account/Reset Password") + "</a>"
            onLinkActivated: Qt.openUrlExternally(link)
        }
        Text {
            id: errorLine
            objectName: "loginError"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
            text: box.errorString.string
            color: "red"
            font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
        }
        NrButton {
            objectName: "offlineButton"
            Layout.fillWidth: true
            Layout.preferredHeight: 26
            text: qsTr("Offline Mode")
            onClicked: {
                box.isOfflineMode.state = true
                box.isLoggedIn.state = true
            }
        }
    }
}
