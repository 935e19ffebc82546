import QtQuick 2.3
import QtQuick.Controls 1.2
import QtQuick.Layouts 1.1
import ControlLayer 1.0
import NrQmlControls 1.0
import "../../../Styles/FirmwareUpdate"

Item {
    id: page
    objectName: "progressPage"

    property QObjProperty version: ControlLayer.getProperty("/Updates/CurrentUpdateVersion")
    property QObjProperty releaseDate: ControlLayer.getProperty("/Updates/CurrentUpdateReleaseDate")
    property QObjProperty status: ControlLayer.getProperty("/Updates/Status")
    property QObjProperty progress: ControlLayer.getProperty("/Updates/Progress")
    property QObjProperty description: ControlLayer.getProperty("/Updates/CurrentUpdateDescription")

    Rectangle {
        anchors.fill: parent
        anchors.margins: 10
        color: root.colorScheme.update.foregroundColor
        border.width: 2
        border.color: Qt.lighter(color, 1.2)
        radius: 4

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 12
            spacing: 10
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                NrBusyIndicator {
                    objectName: "progressBusy"
                    implicitWidth: 32
                    implicitHeight: 32
                    running: true
                    style: DefaultBusyIndicatorStyle { backgroundColor: root.colorScheme.update.foregroundColor }
                }
                MultiLineText {
                    upperText: qsTr("Version: %1").arg(page.version.string)
                    lowerText: qsTr("Release Date: %1").arg(page.releaseDate.string)
                    textColor: root.colorScheme.update.textColor
                }
                Item { Layout.fillWidth: true }
                MultiLineText {
                    objectName: "inProgressText"
                    upperText: qsTr("Update In Progress")
                    lowerText: qsTr("Do not turn off or unplug your device at this time")
                    lowerBold: true
                    alignment: Text.AlignRight
                    textColor: root.colorScheme.update.updateInProgressTextColor
                }
            }
            Text {
                objectName: "statusLine"
                text: page.status.string
                color: root.colorScheme.update.textColor
                font.pointSize: ScriptRoot.getDpiIndependentFontSize(12)
            }
            ProgressBar {
                objectName: "progressBar"
                Layout.fillWidth: true
                Layout.preferredHeight: 15
                minimumValue: 0.0
                maximumValue: 1.0
                value: page.progress.normalizedValue
                style: DefaultProgressBarStyle {}
            }
            ScrollView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                horizontalScrollBarPolicy: Qt.ScrollBarAlwaysOff
                style: UpdaterScrollViewStyle {}
                Text {
                    width: page.width - 60
                    text: page.description.string
                    wrapMode: Text.WordWrap
                    color: root.colorScheme.update.textColor
                    font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
                }
            }
        }
    }
}
