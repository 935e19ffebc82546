import QtQuick 2.4

// The base of the progress indicators' styles.
Item {
    id: controlStyle

    property Item control: __control
    property Component progressIndicator: null

    anchors.fill: parent

    Loader {
        anchors.fill: parent
        property Item control: controlStyle.control
        sourceComponent: controlStyle.progressIndicator
    }
}
