import QtQuick 2.4
import QtQuick.Controls 1.4
import QtQuick.Controls.Styles 1.4
import NrQmlControls 1.0

NrComboBoxStyle {
    id: comboStyle

    property color borderColor: "#646464"
    property color textColor: "#B88030"

    backgroundColor: "#282828"

    currentItemStyle: ButtonStyle {
        background: Rectangle {
            implicitWidth: 80
            radius: 3
            border.width: 1
            border.color: comboStyle.borderColor
            color: control.pressed ? Qt.lighter(comboStyle.backgroundColor, 1.3)
                                   : (control.hovered ? Qt.lighter(comboStyle.backgroundColor, 1.1)
                                                      : comboStyle.backgroundColor)
            Image {
                id: faceIcon
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                width: height
                height: parent.height
                fillMode: Image.Pad
                source: "images/icon-setlist-sm.png"
            }
            Image {
                anchors.right: parent.right
                anchors.rightMargin: 7
                anchors.verticalCenter: parent.verticalCenter
                source: "images/arrow-setlist-down.png"
            }
        }
        label: Item {
            Text {
                x: control.height + 6
                width: parent.width - x
                height: parent.height
                horizontalAlignment: Text.AlignLeft
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                color: comboStyle.textColor
                text: control.text
            }
        }
    }

    listItemStyle: ButtonStyle {
        background: Item {
            Rectangle {
                anchors.fill: parent
                anchors.margins: 2
                anchors.topMargin: 1
                color: control.highlighted ? "#404040" : "transparent"
            }
            Image {
                id: entryIcon
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                source: control.isCurrent ? "images/icon-setlist-sm.png" : "images/icon-setlist-closed-sm.png"
            }
        }
        label: Item {
            Text {
                x: 28
                width: parent.width - x
                height: parent.height
                horizontalAlignment: Text.AlignLeft
                verticalAlignment: Text.AlignVCenter
                color: comboStyle.textColor
                font.bold: control.isCurrent
                opacity: control.enabled ? 1.0 : 0.3
                text: control.text
            }
        }
    }

    scrollViewStyle: null

    backgroundStyle: Rectangle {
        color: "black"
        radius: 3
        border.width: 1
        border.color: "#666666"
    }
}
