import QtQuick 2.4
import QtTest 1.2
import ControlLayer 1.0
import NrQmlControls 1.0

Item {
    id: root
    width: 400
    height: 300

    property Item contentItem: root
    property QtObject colorScheme: QtObject { property color buttonTextColor: "#eeeeee" }

    QStringListProperty {
        id: presets
        stringList: ["Clean", "Crunch", "Lead", "Bass", "Acoustic", "Ambient", "Fuzz"]
    }
    QObjPropertyModel {
        id: presetModel
        prop: presets
    }

    MouseArea {
        id: elsewhere
        x: 300; y: 200; width: 90; height: 90
        property int presses: 0
        onPressed: presses++
    }
    NrComboBox {
        id: bottomCombo
        objectName: "bottomCombo"
        x: 10; y: 270; width: 120; height: 25
        model: presetModel
        style: DefaultComboBoxStyle {}
    }
    NrComboBox {
        id: topCombo
        objectName: "topCombo"
        x: 150; y: 10; width: 120; height: 25
        model: presetModel
        style: DefaultComboBoxStyle {}
    }
    NrRenameableComboBox {
        id: renameable
        objectName: "renameableCombo"
        x: 150; y: 200; width: 120; height: 25
        model: presetModel
        style: SetlistComboBoxStyle {}
    }

    TestCase {
        name: "NrComboBox"
        when: windowShown

        function init() {
            tryVerify(function() { return presetModel.rowCount() === 7 }, 1000)
            elsewhere.presses = 0
        }
        function cleanup() {
            bottomCombo.close()
            topCombo.close()
            tryVerify(function() { return findChild(root, "comboDropdown") === null }, 1000)
        }

        function test_listOpensAboveAtTheBottomAndShowsFive() {
            var preset = Host.integer("Preset", 2, 0, 6, [])
            bottomCombo.prop = preset
            compare(bottomCombo.currentText, "Lead")
            mouseClick(bottomCombo, 20, 10)
            var list = findChild(root, "comboDropdown")
            verify(list && list.visible)
            compare(list.height, 25 * 5 + 1)
            compare(list.y, 270 - list.height - 1)
            compare(list.x, 10)
            compare(findChild(list, "comboScrollView").height, 25 * 5, "five of seven entries at a time")
            compare(list.highlightedIndex, 2, "the current entry is highlighted")
        }

        function test_listOpensBelowWhereThereIsRoom() {
            topCombo.prop = Host.integer("Preset", 0, 0, 6, [])
            mouseClick(topCombo, 20, 10)
            var list = findChild(root, "comboDropdown")
            verify(list)
            compare(list.y, 10 + 25 + 1)
        }

        function test_clickOnAnEntryChoosesIt() {
            var preset = Host.integer("Preset", 0, 0, 6, [])
            topCombo.prop = preset
            mouseClick(topCombo, 20, 10)
            var list = findChild(root, "comboDropdown")
            tryVerify(function() { return findChild(list, "comboEntry3") !== null }, 1000)
            var entry = findChild(list, "comboEntry3")
            mouseClick(entry, 20, 10)
            compare(preset.value, 3)
            compare(topCombo.currentText, "Bass")
            tryVerify(function() { return findChild(root, "comboDropdown") === null }, 1000)

            preset.value = 5
            compare(topCombo.currentIndex, 5, "follows the property after a choice")
            compare(topCombo.currentText, "Ambient")
        }

        function test_outsidePressClosesKeepingTheIndexAndIsSwallowed() {
            var preset = Host.integer("Preset", 4, 0, 6, [])
            topCombo.prop = preset
            mouseClick(topCombo, 20, 10)
            verify(findChild(root, "comboDropdown"))
            mouseClick(elsewhere, 20, 20)
            compare(elsewhere.presses, 0)
            tryVerify(function() { return findChild(root, "comboDropdown") === null }, 1000)
            compare(preset.value, 4)
            verify(topCombo.activeFocus)
        }

        function test_keysWrapAndPassOverUnavailableEntries() {
            var preset = Host.integer("Preset", 0, 0, 6, [])
            topCombo.prop = preset
            topCombo.availableEntries = [true, true, false, true, true, true, false]
            mouseClick(topCombo, 20, 10)
            var list = findChild(root, "comboDropdown")
            keyClick(Qt.Key_Up)
            compare(list.highlightedIndex, 5, "wraps to the end, past an unavailable entry")
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Down)
            compare(list.highlightedIndex, 1)
            keyClick(Qt.Key_Down)
            compare(list.highlightedIndex, 3)
            keyClick(Qt.Key_Return)
            compare(preset.value, 3)
            topCombo.availableEntries = null

            mouseClick(topCombo, 20, 10)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Escape)
            tryVerify(function() { return findChild(root, "comboDropdown") === null }, 1000)
            compare(preset.value, 3, "Escape keeps the index")
        }
    }

    TestCase {
        name: "NrRenameableComboBox"
        when: windowShown

        function test_renameWritesTheNameAndEscapeWritesNone() {
            tryVerify(function() { return presetModel.rowCount() === 7 }, 1000)
            var name = Host.string("PresetName", "")
            renameable.prop = Host.integer("Preset", 1, 0, 6, [])
            renameable.renameProp = name
            var field = findChild(renameable, "renameField")
            renameable.rename()
            verify(field.visible && field.activeFocus)
            compare(field.selectedText, "Crunch")
            keyClick(Qt.Key_X)
            keyClick(Qt.Key_Return)
            compare(name.string, "x")
            verify(!field.visible)

            name.string = "kept"
            renameable.rename()
            keyClick(Qt.Key_Y)
            keyClick(Qt.Key_Escape)
            compare(name.string, "", "Escape writes an empty name")
            verify(!field.visible)
        }
    }

    // Keeps a picture of the scene the cases above checked.
    TestCase {
        name: "Screenshot"
        when: windowShown
        function test_saveScene() {
            grabImage(root).save(Host.artifactPath("comboboxes.png"))
        }
    }
}
