import QtQuick 2.4

// A focus scope that shows its style over itself while it has active focus.
FocusScope {
    id: scope

    property Component style: null

    Loader {
        objectName: "focusDecoration"
        anchors.fill: parent
        z: 100
        visible: scope.activeFocus
        sourceComponent: scope.style
    }
}
