import QtQuick 2.4
import ControlLayer 1.0
import NrQmlControls 1.0

// A combo box whose selected index is an integer property's value; another
// property's bitset may mark the entries that can be chosen.
NrComboBoxPrivate {
    id: combo

    property QObjProperty prop: null
    property QObjProperty availableEntriesProp: null

    availableEntries: availableEntriesProp && availableEntriesProp.bitset !== undefined
                      ? availableEntriesProp.bitset : null
    enabled: prop ? prop.enabled : true

    function __takeValue() {
        currentIndex = prop && prop.value !== undefined ? prop.value : 0
    }

    onPropChanged: __takeValue()
    Component.onCompleted: __takeValue()
    onCurrentIndexChanged: {
        if (prop && prop.value !== undefined && prop.value !== currentIndex)
            prop.value = currentIndex
    }

    Connections {
        target: combo.prop
        ignoreUnknownSignals: true
        function onValueChanged() { combo.__takeValue() }
    }
}
