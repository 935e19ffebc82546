import QtQuick 2.4

// The base of the switcher styles: one part at the switcher's size, which
// reaches the switcher as control and this style as style.
Item {
    id: switcherStyle

    property Item control: __control
    property Component background: null

    anchors.fill: parent

    Loader {
        anchors.fill: parent
        property Item control: switcherStyle.control
        property Item style: switcherStyle
        sourceComponent: switcherStyle.background
    }
}
