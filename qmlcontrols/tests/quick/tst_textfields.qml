import QtQuick 2.4
import QtQuick.Controls 1.4
import QtTest 1.2
import ControlLayer 1.0
import NrQmlControls 1.0

Item {
    id: root
    width: 400
    height: 300

    MouseArea {
        id: elsewhere
        objectName: "elsewhere"
        x: 200; y: 150; width: 150; height: 100
        property int presses: 0
        onPressed: presses++
    }
    NrTextField {
        id: field
        objectName: "nameField"
        x: 10; y: 10; width: 150; height: 30
    }
    NrTextField {
        id: plainField
        objectName: "plainField"
        x: 10; y: 60; width: 150; height: 30
        enableByDoubleClick: false
    }
    NrFloatTextField {
        id: floatField
        objectName: "floatField"
        x: 10; y: 110; width: 150; height: 30
        decimals: 3
    }

    function typeText(testCase, text) {
        for (var i = 0; i < text.length; ++i)
            testCase.keyClick(text[i])
    }

    TestCase {
        name: "NrTextField"
        when: windowShown

        function init() {
            root.forceActiveFocus()
            elsewhere.presses = 0
        }

        function test_singleClickDoesNotEditDoubleClickSelectsAll() {
            field.prop = Host.string("Username", "alice")
            mouseClick(field, 20, 15)
            verify(!field.activeFocus, "a single click leaves the field alone")
            mouseDoubleClickSequence(field, 20, 15)
            verify(field.activeFocus)
            compare(field.selectedText, "alice")
        }

        function test_enterCommits() {
            var name = Host.string("Username", "alice")
            field.prop = name
            field.forceActiveFocus()
            field.selectAll()
            root.typeText(this, "bob")
            compare(name.string, "alice", "nothing is written while typing")
            keyClick(Qt.Key_Return)
            compare(name.string, "bob")
            verify(!field.activeFocus)
        }

        function test_focusLossCommits() {
            var name = Host.string("Username", "alice")
            field.prop = name
            field.forceActiveFocus()
            field.selectAll()
            root.typeText(this, "carol")
            plainField.forceActiveFocus()
            compare(name.string, "carol")
        }

        function test_outsidePressCommitsAndIsSwallowed() {
            var name = Host.string("Username", "alice")
            field.prop = name
            field.forceActiveFocus()
            field.selectAll()
            root.typeText(this, "dave")
            mousePress(elsewhere, 50, 50)
            mouseRelease(elsewhere, 50, 50)
            compare(name.string, "dave")
            compare(elsewhere.presses, 0, "the press that commits reaches nothing else")
            verify(!field.activeFocus)
            mouseClick(elsewhere, 50, 50)
            compare(elsewhere.presses, 1, "once the field is done, presses pass again")
        }

        function test_outsidePressCommitsAndPassesWhenAsked() {
            var name = Host.string("Username", "alice")
            plainField.prop = name
            plainField.swallowOutsidePress = false
            plainField.forceActiveFocus()
            plainField.selectAll()
            root.typeText(this, "gina")
            mousePress(elsewhere, 50, 50)
            mouseRelease(elsewhere, 50, 50)
            plainField.swallowOutsidePress = true
            compare(name.string, "gina")
            compare(elsewhere.presses, 1, "the committing press reaches what was pressed")
            verify(!plainField.activeFocus)
        }

        function test_escapeRestoresThePropertysText() {
            var name = Host.string("Username", "alice")
            field.prop = name
            field.forceActiveFocus()
            field.selectAll()
            root.typeText(this, "eve")
            keyClick(Qt.Key_Escape)
            compare(field.text, "alice")
            compare(name.string, "alice")
            verify(!field.activeFocus)
            name.string = "frank"
            compare(field.text, "frank", "the text follows the property again")
        }

        function test_withoutPropertyTheLimitIsTheDefaultMaximumLength() {
            plainField.prop = null
            compare(plainField.maximumLength, 32767)
            compare(plainField.maximumLength, QStringProperty.DefaultMaximumLength)
            plainField.forceActiveFocus()
            root.typeText(this, "kept")
            keyClick(Qt.Key_Return)
            compare(plainField.text, "kept")
        }
    }

    TestCase {
        name: "NrFloatTextField"
        when: windowShown

        function test_commaEntryBecomesTheRealValue() {
            var gain = Host.real("Gain", 2.0, 0.0, 10.0)
            floatField.prop = gain
            compare(floatField.text, "2.0")
            floatField.forceActiveFocus()
            floatField.selectAll()
            root.typeText(this, "7,25")
            compare(floatField.text, "7.25", "either separator shows as the full stop")
            keyClick(Qt.Key_Return)
            compare(gain.value, 7.25)
        }

        function test_focusLossRevertsInsteadOfCommitting() {
            var gain = Host.real("Gain", 2.0, 0.0, 10.0)
            floatField.prop = gain
            floatField.forceActiveFocus()
            floatField.selectAll()
            root.typeText(this, "5")
            plainField.forceActiveFocus()
            compare(gain.value, 2.0)
            compare(floatField.text, "2.0")
        }
    }

    // Keeps a picture of the scene the cases above checked.
    TestCase {
        name: "Screenshot"
        when: windowShown
        function test_saveScene() {
            grabImage(root).save(Host.artifactPath("textfields.png"))
        }
    }
}
