import QtQuick 2.3
import QtQuick.Controls 1.2
import QtQuick.Layouts 1.1
import "../../../Styles/FirmwareUpdate"

Rectangle {
    id: row
    objectName: "releaseRow" + index

    signal updateClicked()

    height: content.implicitHeight + 16
    color: root.colorScheme.update.foregroundColor
    border.width: 2
    border.color: Qt.lighter(color, 1.2)
    radius: 4
    Behavior on height { NumberAnimation { duration: 100 } }

    ColumnLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 8
        spacing: 4
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Image { source: "qrc:/images/icon-firmware.png" }
            ColumnLayout {
                spacing: 0
                Text {
                    objectName: "releaseVersion"
                    text: qsTr("Version: %1").arg(model.version)
                    color: root.colorScheme.update.textColor
                    font.pointSize: ScriptRoot.getDpiIndependentFontSize(16)
                }
                Text {
                    text: qsTr("Release Date: %1").arg(model.release_date)
                    color: root.colorScheme.update.textColor
                    font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
                }
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "releaseUpdateButton"
                Layout.preferredWidth: 80
                Layout.preferredHeight: 26
                text: qsTr("Update")
                style: DefaultButtonStyle { backgroundColor: root.colorScheme.update.updateButtonColor }
                onClicked: row.updateClicked()
            }
        }
        ExpandableLabel {
            Layout.fillWidth: true
            text: model.description
        }
    }
}
