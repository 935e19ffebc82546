import QtQuick 2.4
import QtQuick.Controls 1.4
import QtTest 1.2
import ControlLayer 1.0
import NrQmlControls 1.0

Item {
    id: root
    width: 400
    height: 300

    NrButton {
        id: button
        objectName: "button"
        x: 10; y: 10; width: 120; height: 30
    }
    NrCheckBox {
        id: checkBox
        objectName: "checkBox"
        x: 10; y: 60; width: 120; height: 30
    }
    NrTwoStateButton {
        id: twoStateButton
        objectName: "twoStateButton"
        x: 10; y: 110; width: 120; height: 30
    }

    TestCase {
        name: "NrButton"
        when: windowShown

        function test_pressPulsesTheProperty() {
            var login = Host.twoState("Login", false)
            var seen = []
            login.stateChanged.connect(function() { seen.push(login.state) })
            button.prop = login
            compare(button.text, "Login", "the property's display name")

            mousePress(button, 60, 15)
            compare(login.state, true)
            mouseRelease(button, 60, 15)
            compare(login.state, false)
            compare(seen, [true, false])
        }

        function test_pressDraggedOffEndsFalse() {
            var update = Host.twoState("Update", false)
            button.prop = update
            mousePress(button, 60, 15)
            compare(update.state, true)
            mouseMove(button, 300, 250, -1, Qt.LeftButton)
            mouseRelease(button, 300, 250)
            compare(update.state, false)
        }

        function test_disabledPropertyDisablesTheButton() {
            var p = Host.twoState("Fetch", false)
            button.prop = p
            p.enabled = false
            verify(!button.enabled)
            p.enabled = true
            verify(button.enabled)
        }
    }

    TestCase {
        name: "NrCheckBox"
        when: windowShown

        function test_followsThePropertyBothWays() {
            var remember = Host.twoState("RememberMe", true)
            checkBox.prop = remember
            verify(checkBox.checked, "takes the state when bound")

            mouseClick(checkBox, 10, 15)
            verify(!checkBox.checked)
            compare(remember.state, false, "a click writes the state")

            // Code changes the state after the user's click: the box follows.
            remember.state = true
            verify(checkBox.checked)
            remember.state = false
            verify(!checkBox.checked)
            mouseClick(checkBox, 10, 15)
            compare(remember.state, true)
        }
    }

    TestCase {
        name: "NrTwoStateButton"
        when: windowShown

        function test_followsThePropertyBothWays() {
            var all = Host.twoState("SelectAll", false)
            twoStateButton.prop = all
            verify(!twoStateButton.checked)
            mouseClick(twoStateButton, 60, 15)
            compare(all.state, true)
            all.state = false
            verify(!twoStateButton.checked)
        }
    }

    // Keeps a picture of the scene the cases above checked.
    TestCase {
        name: "Screenshot"
        when: windowShown
        function test_saveScene() {
            grabImage(root).save(Host.artifactPath("buttons.png"))
        }
    }
}
