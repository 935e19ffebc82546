import QtQuick 2.3
import ControlLayer 1.0

TextBoxPage {
    id: page
    objectName: "confirmPage"

    property QObjProperty description: ControlLayer.getProperty("/Updates/CurrentUpdateDescription")
    property QObjProperty confirmUpdate: ControlLayer.getProperty("/Updates/ConfirmUpdate")
    property QObjProperty showEULA: ControlLayer.getProperty("/Updates/ShowEULA")
    property QObjProperty currentUpdateIndex: ControlLayer.getProperty("/Updates/CurrentUpdateIndex")

    text: description.string
    leftButton.objectName: "confirmBackButton"
    leftButton.text: qsTr("Back")
    // Going back leaves the chosen release, so nothing later installs it.
    onLeftClicked: {
        confirmUpdate.state = false
        currentUpdateIndex.value = -1
        stackView.pop(null)
    }
    rightButton.objectName: "continueButton"
    rightButton.text: qsTr("Continue")
    onRightClicked: {
        showEULA.state = true
        confirmUpdate.state = false
    }
}
