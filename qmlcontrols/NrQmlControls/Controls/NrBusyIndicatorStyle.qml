import QtQuick 2.4

// The base of the busy indicators' styles: one part, drawn at the indicator's size.
Item {
    id: controlStyle

    property Item control: __control
    property Component background: null

    anchors.fill: parent

    Loader {
        anchors.fill: parent
        property Item control: controlStyle.control
        sourceComponent: controlStyle.background
    }
}
