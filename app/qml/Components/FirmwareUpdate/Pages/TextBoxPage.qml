import QtQuick 2.3
import QtQuick.Controls 1.2
import QtQuick.Layouts 1.1
import "../../../Styles/FirmwareUpdate"

// A framed, scrollable text with two buttons below it.
Rectangle {
    id: page

    property string text: ""
    property alias leftButton: left
    property alias rightButton: right
    signal leftClicked()
    signal rightClicked()

    color: "transparent"

    Rectangle {
        id: frame
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 10
        height: page.height - 40 - 10
        color: root.colorScheme.update.foregroundColor
        border.width: 2
        border.color: Qt.lighter(color, 1.2)
        radius: 4
        ScrollView {
            anchors.fill: parent
            anchors.margins: 6
            horizontalScrollBarPolicy: Qt.ScrollBarAlwaysOff
            style: UpdaterScrollViewStyle {}
            Text {
                objectName: "pageText"
                width: frame.width - 24
                text: page.text
                wrapMode: Text.WordWrap
                color: root.colorScheme.update.textColor
                font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
            }
        }
    }
    Button {
        id: left
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: 8
        width: 80
        height: 24
        style: DefaultButtonStyle {}
        onClicked: page.leftClicked()
    }
    Button {
        id: right
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 8
        width: 80
        height: 24
        style: DefaultButtonStyle {}
        onClicked: page.rightClicked()
    }
}
