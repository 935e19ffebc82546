import QtQuick 2.4
import QtQuick.Controls 1.4
import QtQuick.Controls.Private 1.0
import NrQmlControls 1.0

// The slider's base style: a groove filled up to a round handle, optional
// tick marks, laid out along the slider (turned for a vertical one).
Style {
    id: styleitem

    readonly property NrSliderPrivate control: __control

    property color grooveColor
    property color grooveFilledColor
    property color handleColor

    padding { top: 0; left: 0; right: 0; bottom: 0 }

    property Component handle: Item {
        implicitWidth: implicitHeight
        implicitHeight: TextSingleton.implicitHeight * 1.2
        Rectangle {
            anchors.fill: parent
            anchors.margins: -1
            radius: width / 2
            color: "#11000000"
        }
        Rectangle {
            id: knob
            anchors.fill: parent
            radius: width / 2
            border.width: 1
            border.color: control.activeFocus ? "#47b" : "#777"
            gradient: Gradient {
                GradientStop { color: control.pressed ? "#e0e0e0" : "#eee"; position: 0 }
                GradientStop { color: "#fff"; position: 1 }
            }
            Rectangle {
                anchors.fill: parent
                anchors.margins: 1
                radius: width / 2
                border.color: "#99ffffff"
                color: control.activeFocus ? "#224f7fbf" : "transparent"
            }
        }
    }

    property Component groove: Item {
        implicitWidth: 100
        implicitHeight: Math.max(6, Math.round(TextSingleton.implicitHeight * 0.3))
        Rectangle {
            anchors.fill: parent
            radius: height / 2
            border.width: 1
            border.color: "#888"
            gradient: Gradient {
                GradientStop { color: "#bbb"; position: 0 }
                GradientStop { color: "#ccc"; position: 0.6 }
                GradientStop { color: "#ccc"; position: 1 }
            }
            Item {
                clip: true
                width: styleData.handlePosition
                height: parent.height
                Rectangle {
                    anchors.fill: parent
                    radius: height / 2
                    border.color: Qt.darker("#49d", 1.2)
                    color: "#49d"
                }
            }
        }
    }

    property Component tickmarks: Repeater {
        id: repeater
        model: control.stepSize > 0 ? 1 + (control.maximumValue - control.minimumValue) / control.stepSize : 0
        Rectangle {
            color: "#777"
            width: 1
            height: 3
            y: repeater.height
            x: styleData.handleWidth / 2
               + index * ((repeater.width - styleData.handleWidth) / Math.max(1, repeater.count - 1))
        }
    }

    property Component panel: Item {
        id: sliderPanel

        readonly property int handleWidth: handleLoader.width
        readonly property int handleHeight: handleLoader.height
        readonly property bool horizontal: control.orientation === Qt.Horizontal
        readonly property int horizontalSize: grooveLoader.implicitWidth + padding.left + padding.right
        readonly property int verticalSize: Math.max(handleLoader.implicitHeight, grooveLoader.implicitHeight)
                                            + padding.top + padding.bottom

        implicitWidth: horizontal ? horizontalSize : verticalSize
        implicitHeight: horizontal ? verticalSize : horizontalSize
        y: horizontal ? 0 : height
        rotation: horizontal ? 0 : -90
        transformOrigin: Item.TopLeft

        Item {
            width: sliderPanel.horizontal ? parent.width : parent.height
            height: sliderPanel.horizontal ? parent.height : parent.width

            Loader {
                id: grooveLoader
                property QtObject styleData: QtObject {
                    readonly property int handlePosition: handleLoader.x + handleLoader.width / 2
                }
                x: padding.left
                width: parent.width - padding.left - padding.right
                y: Math.round(padding.top + (parent.height - padding.top - padding.bottom
                                             - (item ? item.height : 0)) / 2)
                sourceComponent: styleitem.groove
            }
            Loader {
                anchors.fill: parent
                property QtObject styleData: QtObject {
                    readonly property int handleWidth: handleLoader.width
                }
                sourceComponent: control.tickmarksEnabled ? styleitem.tickmarks : null
            }
            Loader {
                id: handleLoader
                sourceComponent: styleitem.handle
                anchors.verticalCenter: grooveLoader.verticalCenter
                x: {
                    var span = control.maximumValue - control.minimumValue
                    var free = parent.width - (item ? item.width : 0)
                    return span !== 0 ? Math.round((control.__handlePos - control.minimumValue) / span * free) : 0
                }
            }
        }
    }
}
