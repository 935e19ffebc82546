import QtQuick 2.3
import QtQuick.Controls 1.2
import ControlLayer 1.0

MenuBar {
    property QObjProperty isLoggedIn: ControlLayer.getProperty("/Account/IsLoggedIn")
    property QObjProperty isInstalling: ControlLayer.getProperty("/Updates/IsInstalling")
    property QObjProperty signOut: ControlLayer.getProperty("/Account/SignOut")
    property alias signOutItem: signOutMenuItem

    Menu {
        title: qsTr("Account")
        MenuItem {
            id: signOutMenuItem
            text: qsTr("Sign Out")
            enabled: isLoggedIn.state && !isInstalling.state
            onTriggered: signOut.state = true
        }
    }
    Menu {
        title: qsTr("About")
        MenuItem {
            text: qsTr("About")
            onTriggered: aboutDialog.show()
        }
    }
}
