import QtQuick 2.4
import QtQuick.Controls 1.4
import QtQuick.Controls.Styles 1.4

ScrollViewStyle {
    id: scrollStyle

    property color backgroundColor: "#000000"
    property color scrollBackgroundColor: "#111111"
    property color handleColor: "#999999"

    transientScrollBars: false
    padding { top: 0; bottom: 1; left: 0; right: 2 }

    frame: Rectangle { color: scrollStyle.backgroundColor }

    scrollBarBackground: Item {
        implicitWidth: 18
        implicitHeight: 18
        Rectangle {
            anchors.fill: parent
            anchors.leftMargin: 2
            color: scrollStyle.scrollBackgroundColor
        }
    }

    incrementControl: Rectangle {
        implicitWidth: 18
        implicitHeight: 16
        color: styleData.pressed ? Qt.lighter(scrollStyle.scrollBackgroundColor, 2)
                                 : (styleData.hovered ? Qt.lighter(scrollStyle.scrollBackgroundColor, 1.8)
                                                      : scrollStyle.scrollBackgroundColor)
        Behavior on color { ColorAnimation { duration: 100 } }
        Image {
            anchors.fill: parent
            anchors.margins: 1
            fillMode: Image.PreserveAspectFit
            source: "images/btn-more.png"
        }
    }

    decrementControl: Rectangle {
        implicitWidth: 18
        implicitHeight: 16
        color: styleData.pressed ? Qt.lighter(scrollStyle.scrollBackgroundColor, 2)
                                 : (styleData.hovered ? Qt.lighter(scrollStyle.scrollBackgroundColor, 1.8)
                                                      : scrollStyle.scrollBackgroundColor)
        Behavior on color { ColorAnimation { duration: 100 } }
        Image {
            anchors.fill: parent
            anchors.margins: 1
            fillMode: Image.PreserveAspectFit
            source: "images/btn-less.png"
        }
    }

    handle: Item {
        implicitWidth: 18
        implicitHeight: 18
        Rectangle {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 2
            anchors.topMargin: 2
            anchors.bottomMargin: 2
            color: styleData.pressed ? Qt.lighter(scrollStyle.handleColor, 1.4)
                                     : (styleData.hovered ? Qt.lighter(scrollStyle.handleColor, 1.2)
                                                          : scrollStyle.handleColor)
            Behavior on color { ColorAnimation { duration: 100 } }
        }
    }
}
