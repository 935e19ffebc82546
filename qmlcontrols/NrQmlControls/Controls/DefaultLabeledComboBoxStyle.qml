import QtQuick 2.4
import QtQuick.Controls 1.4
import QtQuick.Controls.Styles 1.4
import NrQmlControls 1.0

NrComboBoxStyle {
    id: comboStyle

    currentItemStyle: ButtonStyle {
        background: Rectangle {
            implicitWidth: 80
            color: "transparent"
            Image {
                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                source: "images/icon-combobox-arrow-down.png"
            }
        }
        label: Item {
            Text {
                x: 4
                width: parent.width - x
                height: parent.height
                horizontalAlignment: Text.AlignLeft
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                color: "white"
                text: control.text
            }
        }
    }

    listItemStyle: ButtonStyle {
        background: Rectangle {
            visible: control.enabled || comboStyle.showDisabledItems
            color: control.highlighted ? Qt.lighter(comboStyle.backgroundColor, 2.0)
                                       : Qt.lighter(comboStyle.backgroundColor, 1.2)
        }
        label: Text {
            visible: control.enabled || comboStyle.showDisabledItems
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignVCenter
            color: control.isCurrent ? "#ffffff" : "#aaaaaa"
            opacity: control.enabled ? 1.0 : 0.3
            text: control.text
        }
    }

    scrollViewStyle: Component {
        ScrollViewStyle {
            transientScrollBars: false
            padding { top: 0; bottom: 0; left: 0; right: 0 }
            frame: Rectangle {
                color: comboStyle.backgroundColor
                border.width: 1
                border.color: "#999999"
            }
            incrementControl: Item { implicitWidth: 0; implicitHeight: 0 }
            decrementControl: Item { implicitWidth: 0; implicitHeight: 0 }
            scrollBarBackground: Rectangle {
                implicitWidth: 6
                implicitHeight: 6
                color: Qt.lighter(comboStyle.backgroundColor, 1.2)
            }
            handle: Item {
                implicitWidth: 8
                implicitHeight: 6
                Rectangle {
                    anchors.fill: parent
                    anchors.margins: 2
                    anchors.bottomMargin: 3
                    radius: width / 2
                    opacity: 0.3
                    color: styleData.pressed ? Qt.lighter("#999999", 1.4)
                                             : (styleData.hovered ? Qt.lighter("#999999", 1.2) : "#999999")
                    Behavior on color { ColorAnimation { duration: 100 } }
                }
            }
        }
    }
}
