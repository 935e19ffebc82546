import QtQuick 2.4
import QtQuick.Controls 1.4
import QtQuick.Controls.Styles 1.4
import NrQmlControls 1.0

NrComboBoxStyle {
    id: comboStyle

    // The scene's colour for the face text (root.colorScheme.buttonTextColor), white without one.
    readonly property color __faceTextColor: (typeof root !== "undefined" && root && root.colorScheme
                                              && root.colorScheme.buttonTextColor !== undefined)
                                             ? root.colorScheme.buttonTextColor : "#ffffff"

    currentItemStyle: ButtonStyle {
        background: Rectangle {
            implicitWidth: 80
            color: control.pressed ? Qt.lighter(comboStyle.backgroundColor, 1.3)
                                   : (control.hovered ? Qt.lighter(comboStyle.backgroundColor, 1.1)
                                                      : comboStyle.backgroundColor)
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
                color: comboStyle.__faceTextColor
                text: control.text
            }
        }
    }

    listItemStyle: ButtonStyle {
        background: Rectangle {
            visible: control.enabled || comboStyle.showDisabledItems
            color: control.highlighted && control.enabled ? Qt.lighter(comboStyle.backgroundColor, 2.0)
                                                           : comboStyle.backgroundColor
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
            frame: Item {}
            incrementControl: Item { implicitWidth: 0; implicitHeight: 0 }
            decrementControl: Item { implicitWidth: 0; implicitHeight: 0 }
            scrollBarBackground: Rectangle {
                implicitWidth: 6
                implicitHeight: 6
                color: comboStyle.backgroundColor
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
