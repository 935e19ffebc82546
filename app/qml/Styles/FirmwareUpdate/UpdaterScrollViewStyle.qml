import QtQuick 2.3
import QtQuick.Controls 1.2
import QtQuick.Controls.Styles 1.2

ScrollViewStyle {
    id: scrollStyle

    property color handleColor: "#999999"

    transientScrollBars: false
    frame: Item {}
    incrementControl: Item { implicitWidth: 0; implicitHeight: 0 }
    decrementControl: Item { implicitWidth: 0; implicitHeight: 0 }
    scrollBarBackground: Rectangle { implicitWidth: 6; implicitHeight: 6; color: "transparent" }
    handle: Item {
        implicitWidth: 8
        implicitHeight: 6
        Rectangle {
            anchors.fill: parent
            anchors.leftMargin: 2
            anchors.rightMargin: 2
            anchors.topMargin: 2
            anchors.bottomMargin: 3
            opacity: 0.3
            radius: Math.min(width, height) / 2
            color: styleData.pressed ? Qt.lighter(scrollStyle.handleColor, 1.4)
                                     : styleData.hovered ? Qt.lighter(scrollStyle.handleColor, 1.2) : scrollStyle.handleColor
            Behavior on color { ColorAnimation { duration: 100 } }
        }
    }
    padding { top: 3; bottom: 3; left: 0; right: 4 }
}
