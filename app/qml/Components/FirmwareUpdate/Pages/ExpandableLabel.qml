import QtQuick 2.3
import QtQuick.Controls 1.2
import "../../../Styles/FirmwareUpdate"

Column {
    id: label
    objectName: "expandableLabel"

    property string text: ""

    visible: text !== ""
    spacing: 4

    Button {
        id: moreLess
        objectName: "moreLessButton"
        width: parent.width
        height: 24
        checkable: true
        text: checked ? qsTr("Less") : qsTr("More")
        style: MoreLessButtonStyle {}
    }
    Text {
        x: 10
        width: parent.width - 20
        text: label.text
        wrapMode: Text.WordWrap
        maximumLineCount: moreLess.checked ? 100 : 4
        elide: Text.ElideRight
        color: root.colorScheme.update.textColor
        font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
    }
}
