import QtQuick 2.3
import QtQuick.Dialogs 1.1
import ControlLayer 1.0

// What went wrong beside the sign-in (a password that could not be saved, a
// settings file that cannot be written): shown once, cleared when closed.
MessageDialog {
    id: dialog
    objectName: "accountNoticeDialog"

    property QObjProperty notice: ControlLayer.getProperty("/Account/Notice")

    title: qsTr("Warning")
    icon: StandardIcon.Warning
    standardButtons: StandardButton.Ok
    text: notice.string

    function __showIfAny() {
        if (notice.string !== "" && !visible)
            open()
    }

    onAccepted: notice.string = ""
    onRejected: notice.string = ""
    Component.onCompleted: __showIfAny()

    property Connections __watch: Connections {
        target: dialog.notice
        function onStringChanged() { dialog.__showIfAny() }
    }
}
