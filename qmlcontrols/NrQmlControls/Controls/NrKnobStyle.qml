import QtQuick 2.4

// The base of the knob styles: a background at the knob's size, then a handle.
Item {
    id: controlStyle

    property Item control: __control
    property Component background: null
    property Component handle: null

    anchors.fill: parent

    Loader {
        anchors.fill: parent
        property Item control: controlStyle.control
        sourceComponent: controlStyle.background
    }
    // Not sized: the handle keeps its own size and position.
    Loader {
        property Item control: controlStyle.control
        sourceComponent: controlStyle.handle
    }
}
