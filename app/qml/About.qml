import QtQuick 2.3
import QtQuick.Window 2.2
import ControlLayer 1.0

Window {
    id: about
    objectName: "aboutWindow"

    property QObjProperty appName: ControlLayer.getProperty("/Application/Name")
    property QObjProperty appVersion: ControlLayer.getProperty("/Application/Version")

    title: qsTr("About %1").arg(appName.string)
    width: 420
    height: 240
    flags: Qt.Dialog
    modality: Qt.ApplicationModal
    color: root.colorScheme.about.backgroundColor

    Column {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10
        Text {
            objectName: "aboutHeading"
            text: about.appName.string + " " + about.appVersion.string
            color: root.colorScheme.about.textColor
            font.pointSize: ScriptRoot.getDpiIndependentFontSize(14)
        }
        Text {
            width: parent.width
            wrapMode: Text.WordWrap
            color: root.colorScheme.about.textColor
            font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
            text: qsTr("Copyright \u00a9 Norvane. All rights reserved.\nNorvane, Quarion, Calvex, Embrix, Trevo and Skylet are trademarks of Norvane.\nThis program uses the Qt toolkit under the GNU LGPL version 3 and the Roboto fonts under the Apache License 2.0.")
        }
        Text {
            textFormat: Text.StyledText
            color: root.colorScheme.about.textColor
            font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
            linkColor: root.colorScheme.loginDialog.linkColor
            text: "<a href=\"https://www.gnu.org/licenses/lgpl-3.0.html\">GNU LGPL 3.0</a>"
            onLinkActivated: Qt.openUrlExternally(link)
        }
    }
}
