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
    property QObjProperty isDownloading: ControlLayer.getProperty("/Updates/IsDownloadingFirmwareImage")
    property QObjProperty statusText: ControlLayer.getProperty("/Status/Text")
    // The user chose to close while the unit was being written: the update
    // cannot be stopped, so the window closes once it has ended.
    property bool closeWhenUpdated: false

    function quit() {
        root.closeWhenUpdated = false
        root.close()
        Qt.quit()
    }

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

    Rectangle {
        id: closeWhenUpdatedBanner
        objectName: "closeWhenUpdatedBanner"
        visible: root.closeWhenUpdated
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
        height: closeWhenUpdatedText.implicitHeight + 24
        z: 1
        color: root.colorScheme.update.foregroundColor
        border.width: 2
        border.color: root.colorScheme.update.updateInProgressTextColor
        radius: 4
        Text {
            id: closeWhenUpdatedText
            objectName: "closeWhenUpdatedText"
            anchors.fill: parent
            anchors.margins: 12
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.WordWrap
            color: root.colorScheme.update.textColor
            font.bold: true
            font.pointSize: ScriptRoot.getDpiIndependentFontSize(11)
            text: qsTr("The %1 closes once this firmware update has ended. Do not turn off or unplug your device until then.").arg(root.appName.string)
        }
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
            if (root.isInstalling.state && !root.isDownloading.state) {
                // Writing the unit cannot be stopped, and cutting it off is worse.
                root.closeWhenUpdated = true
                return
            }
            // A download is given up; nothing has reached the unit yet.
            if (root.isInstalling.state)
                root.cancelUpdate.state = true
            root.quit()
        }
        onNo: close()
    }

    Connections {
        target: root.isInstalling
        function onStateChanged() {
            if (root.closeWhenUpdated && !root.isInstalling.state)
                root.quit()
        }
    }

    onClosing: {
        if (root.isInstalling.state) {
            close.accepted = false
            if (!root.closeWhenUpdated)
                closeDialog.open()
        }
    }
}
