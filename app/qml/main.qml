import QtQuick 2.3
import QtQuick.Controls 1.2
import QtQuick.Dialogs 1.1
import QtQuick.Window 2.2
import ControlLayer 1.0
import UpdateUtility 1.0
import "ColorScheme"
import "Components/Login"

ApplicationWindow {
    id: root
    objectName: "mainWindow"

    property ColorScheme colorScheme: ColorScheme {}
    property QObjProperty appName: ControlLayer.getProperty("/Application/Name")
    property QObjProperty latestVersion: ControlLayer.getProperty("/Application/LatestAvailableVersion")
    property QObjProperty isLoggedIn: ControlLayer.getProperty("/Account/IsLoggedIn")
    property QObjProperty isInstalling: ControlLayer.getProperty("/Updates/IsInstalling")
    property QObjProperty cancelUpdate: ControlLayer.getProperty("/Updates/CancelUpdate")
    property QObjProperty statusText: ControlLayer.getProperty("/Status/Text")

    title: appName.string
    minimumWidth: 800
    minimumHeight: 560
    maximumWidth: 1028
    maximumHeight: 738
    width: 822
    height: 640
    color: colorScheme.applicationWindow.backgroundColor
    visible: true

    menuBar: MainMenu { id: mainMenu }

    statusBar: StatusBar {
        Text {
            id: statusLine
            objectName: "statusText"
            text: root.statusText.string
            color: "black"
            opacity: 0
            Behavior on opacity { NumberAnimation { duration: 200 } }
            onTextChanged: {
                opacity = 1
                statusTimer.restart()
            }
            Timer {
                id: statusTimer
                interval: 3000
                onTriggered: statusLine.opacity = 0
            }
        }
    }

    Loader {
        id: pageLoader
        objectName: "pageLoader"
        anchors.fill: parent
        asynchronous: true
        visible: status === Loader.Ready
        source: root.isLoggedIn.state ? "Components/FirmwareUpdate/FirmwareUpdate.qml"
                                      : "Components/Login/Login.qml"
    }

    About { id: aboutDialog }

    AccountNotice { id: accountNoticeDialog }

    MessageDialog {
        id: newVersionDialog
        objectName: "newVersionDialog"
        title: qsTr("New version of %1 is available.").arg(root.appName.string)
        text: qsTr("New version of %1 is available. Do you want to download it?").arg(root.appName.string)
        onYes: {
            Qt.openUrlExternally(ScriptRoot.siteAddress("/software/"))
            close()
        }
        onNo: close()
    }

    Connections {
        target: root.latestVersion
        function onStringChanged() {
            newVersionDialog.standardButtons = StandardButton.Yes | StandardButton.No
            newVersionDialog.open()
        }
    }

    MessageDialog {
        id: closeDialog
        objectName: "closeDialog"
        title: qsTr("Warning!")
        icon: StandardIcon.Warning
        standardButtons: StandardButton.Yes | StandardButton.No
        text: qsTr("Closing the program will interrupt this firmware update.\nSome devices may require a complete update to regain full functionality following an interrupted update.\n\nAre you sure you want to exit the Norvane Updater?")
        onYes: {
            close()
            root.cancelUpdate.state = true
            Qt.quit()
        }
        onNo: close()
    }

    onClosing: {
        if (root.isInstalling.state) {
            close.accepted = false
            closeDialog.open()
        }
    }
}
