import QtQuick 2.4
import QtQuick.Controls 1.4
import ControlLayer 1.0
import NrQmlControls 1.0

// A combo box whose current entry can be renamed in place: the new name goes
// into a string property.
NrComboBoxPrivate {
    id: combo

    property QObjProperty prop: null
    property QObjProperty renameProp: null
    property bool renameByDoubleClick: false
    property alias textFieldStyle: nameField.style

    signal renameActivated()

    function __takeValue() {
        currentIndex = prop && prop.value !== undefined ? prop.value : 0
    }
    function rename() {
        renameActivated()
        nameField.text = currentText
        nameField.visible = true
        nameField.forceActiveFocus()
        nameField.selectAll()
    }
    function __finishRename(name) {
        if (!nameField.visible)
            return
        nameField.visible = false
        if (renameProp)
            renameProp.string = name
    }

    onPropChanged: __takeValue()
    Component.onCompleted: __takeValue()
    onCurrentIndexChanged: {
        if (prop && prop.value !== undefined && prop.value !== currentIndex)
            prop.value = currentIndex
    }

    Connections {
        target: combo.prop
        ignoreUnknownSignals: true
        function onValueChanged() { combo.__takeValue() }
    }

    MouseArea {
        objectName: "renameArea"
        anchors.fill: parent
        enabled: combo.renameByDoubleClick && !nameField.visible
        onClicked: combo.open()
        onPressAndHold: combo.rename()
    }

    TextField {
        id: nameField
        objectName: "renameField"
        anchors.fill: parent
        visible: false
        maximumLength: combo.renameProp && combo.renameProp.maximumLength !== undefined
                       ? combo.renameProp.maximumLength : QStringProperty.DefaultMaximumLength

        onAccepted: combo.__finishRename(text)
        onActiveFocusChanged: {
            if (!activeFocus)
                combo.__finishRename(text)
        }
        Keys.onEscapePressed: {
            event.accepted = true
            text = ""
            combo.__finishRename("")
        }

        InverseMouseArea {
            anchors.fill: parent
            enabled: nameField.visible
            accept: false
            onClicked: combo.__finishRename(nameField.text)
        }
    }
}
