import QtQuick 2.4
import QtQuick.Controls 1.4
import QtQuick.Controls.Styles 1.4
import NrQmlControls 1.0

// The common combo box: a face button and a drop-down list of its own,
// created under the window's content item (root.contentItem) while open.
Item {
    id: combo

    property int currentIndex: 0
    property var model: null
    property NrComboBoxStyle style: NrComboBoxStyle {}
    property int visibleMenuItemsCount: 5
    property real dropdownItemHeight: height
    property var availableEntries: null
    property string currentText: ""
    property int adjustment: 1
    property Component delegate: Button {
        id: entry
        objectName: "comboEntry" + index
        readonly property bool entryEnabled: !combo.availableEntries
                                             || combo.availableEntries[index] === undefined
                                             || !!combo.availableEntries[index]
        readonly property bool highlighted: ListView.view ? ListView.view.currentIndex === index : false
        readonly property bool isCurrent: index === combo.currentIndex
        width: combo.width
        height: !entryEnabled && !combo.style.showDisabledItems ? 0 : combo.dropdownItemHeight
        enabled: entryEnabled
        text: display !== undefined ? display : ""
        style: combo.style.listItemStyle ? combo.style.listItemStyle : plainEntryStyle
        onHoveredChanged: {
            if (hovered && ListView.view)
                ListView.view.currentIndex = index
        }
        onClicked: combo.comboBoxClickHandler(index)
    }

    property Item __dropdown: null

    function __count() {
        if (!model)
            return 0
        if (model.count !== undefined)
            return model.count
        return model.rowCount ? model.rowCount() : 0
    }
    function __refreshText() {
        if (!model || currentIndex < 0 || currentIndex >= __count()) {
            currentText = ""
            return
        }
        var entry = model.get(currentIndex)
        currentText = entry && entry.display !== undefined ? entry.display : ""
    }
    function __place() {
        var host = root.contentItem
        var p = combo.mapToItem(host, 0, 0)
        __dropdown.x = p.x
        __dropdown.y = p.y + __dropdown.height > host.height ? p.y - __dropdown.height - 1
                                                              : p.y + combo.height + 1
    }
    function __faceClicked() {
        if (!__dropdown) {
            __dropdown = dropdownComponent.createObject(root.contentItem, { visible: false })
            __dropdown.forceActiveFocus()
        }
        __place()
        if (__dropdown.visible) {
            close()
            return
        }
        __dropdown.visible = true
        __dropdown.showCurrent()
    }

    function open() { __faceClicked() }
    function close() {
        if (__dropdown) {
            __dropdown.destroy()
            __dropdown = null
        }
    }
    function comboBoxClickHandler(index) {
        currentIndex = index
        close()
    }

    onCurrentIndexChanged: __refreshText()
    onModelChanged: __refreshText()
    Component.onCompleted: __refreshText()
    Component.onDestruction: close()

    Connections {
        target: combo.model
        ignoreUnknownSignals: true
        function onDataChanged() { combo.__refreshText() }
        function onModelReset() { combo.__refreshText() }
        function onCountChanged() { combo.__refreshText() }
    }

    Component {
        id: plainEntryStyle
        ButtonStyle {}
    }
    Component {
        id: plainScrollViewStyle
        ScrollViewStyle {}
    }

    Button {
        id: face
        objectName: "comboFace"
        anchors.fill: parent
        text: combo.currentText
        enabled: combo.enabled
        style: combo.style.currentItemStyle ? combo.style.currentItemStyle : plainEntryStyle
        onClicked: combo.__faceClicked()
    }

    Component {
        id: dropdownComponent

        FocusScope {
            id: dropdown
            objectName: "comboDropdown"

            readonly property int __shown: Math.min(combo.__count(), combo.visibleMenuItemsCount)
            property alias highlightedIndex: list.currentIndex

            width: combo.width + combo.adjustment
            height: combo.dropdownItemHeight * __shown + combo.adjustment
            clip: true
            z: 1000

            function showCurrent() {
                list.currentIndex = combo.currentIndex
                list.positionViewAtBeginning()
                list.positionViewAtIndex(combo.currentIndex, ListView.Center)
            }
            // Up and Down wrap around and pass over unavailable entries.
            function moveHighlight(direction) {
                var n = combo.__count()
                if (n === 0)
                    return
                var i = list.currentIndex < 0 ? combo.currentIndex : list.currentIndex
                var flags = combo.availableEntries
                var checked = !!flags && flags.length === n
                for (var tries = 0; tries < n; ++tries) {
                    i = (i + direction + n) % n
                    if (!checked || flags[i]) {
                        list.currentIndex = i
                        list.positionViewAtIndex(i, ListView.Contain)
                        return
                    }
                }
                // Every entry unavailable: the highlight stays.
            }

            Keys.onEscapePressed: {
                combo.close()
                combo.forceActiveFocus()
            }
            Keys.onUpPressed: moveHighlight(-1)
            Keys.onDownPressed: moveHighlight(1)
            function choose() {
                var i = list.currentIndex < 0 ? combo.currentIndex : list.currentIndex
                combo.comboBoxClickHandler(i)
                combo.forceActiveFocus()
            }
            Keys.onReturnPressed: choose()
            Keys.onEnterPressed: choose()

            Loader {
                anchors.fill: parent
                sourceComponent: combo.style.backgroundStyle
            }
            // What falls on the list stays with it.
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.LeftButton | Qt.RightButton
                onWheel: wheel.accepted = true
            }
            ScrollView {
                objectName: "comboScrollView"
                width: combo.width
                height: combo.dropdownItemHeight * dropdown.__shown
                style: combo.style.scrollViewStyle ? combo.style.scrollViewStyle : plainScrollViewStyle

                ListView {
                    id: list
                    objectName: "comboList"
                    model: combo.model
                    delegate: combo.delegate
                    boundsBehavior: Flickable.StopAtBounds
                    cacheBuffer: Math.max(0, combo.dropdownItemHeight * combo.__count())
                    currentIndex: -1
                }
            }
            InverseMouseArea {
                anchors.fill: parent
                accept: true
                onClicked: {
                    combo.close()
                    combo.forceActiveFocus()
                }
            }
        }
    }
}
