import QtQuick 2.3
import ControlLayer 1.0

TextBoxPage {
    id: page
    objectName: "eulaPage"

    property QObjProperty eula: ControlLayer.getProperty("/Updates/EULA")
    property QObjProperty showEULA: ControlLayer.getProperty("/Updates/ShowEULA")
    property QObjProperty preUpdateUrl: ControlLayer.getProperty("/Updates/PreUpdateUrl")
    property QObjProperty showPreUpdate: ControlLayer.getProperty("/Updates/ShowPreUpdateInstruction")
    property QObjProperty installUpdate: ControlLayer.getProperty("/Updates/InstallUpdate")
    property QObjProperty currentUpdateIndex: ControlLayer.getProperty("/Updates/CurrentUpdateIndex")

    text: eula.string
    leftButton.objectName: "declineButton"
    leftButton.text: qsTr("Decline")
    // Declining leaves the chosen release, so nothing later installs it.
    onLeftClicked: {
        showEULA.state = false
        currentUpdateIndex.value = -1
        stackView.pop(null)
    }
    rightButton.objectName: "acceptButton"
    rightButton.text: qsTr("Accept")
    onRightClicked: {
        if (preUpdateUrl.string !== "")
            showPreUpdate.state = true
        else
            installUpdate.state = true
        showEULA.state = false
    }
}
