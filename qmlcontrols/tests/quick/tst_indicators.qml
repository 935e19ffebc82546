import QtQuick 2.4
import QtQuick.Controls 1.4
import QtTest 1.2
import ControlLayer 1.0
import NrQmlControls 1.0

Item {
    id: root
    width: 400
    height: 300

    property QtObject progress: Host.real("Progress", 0.0, 0.0, 1.0)

    ProgressBar {
        id: bar
        objectName: "updateProgress"
        x: 10; y: 10; width: 300; height: 12
        minimumValue: 0
        maximumValue: 1
        value: root.progress.normalizedValue
        style: DefaultProgressBarStyle {}
    }
    NrProgressIndicator {
        id: indicator
        objectName: "progressIndicator"
        x: 10; y: 40
        progressProp: root.progress
    }
    NrBusyIndicator {
        id: busy
        objectName: "busyIndicator"
        x: 10; y: 100
        implicitWidth: 32
        implicitHeight: 32
        style: DefaultBusyIndicatorStyle {}
    }

    TestCase {
        name: "DefaultProgressBarStyle"
        when: windowShown

        function test_fillsInProportionToTheProperty() {
            var fill = findChild(bar, "progressFill")
            verify(fill)
            var cases = [[0.0, 0], [0.5, 150], [0.25, 75], [1.0, 300]]
            for (var i = 0; i < cases.length; ++i) {
                root.progress.value = cases[i][0]
                compare(fill.width, cases[i][1], "progress " + cases[i][0])
            }
        }
    }

    TestCase {
        name: "NrProgressIndicator"
        when: windowShown

        function test_barAndVisibilityFollowTheProperties() {
            var frame = findChild(indicator, "progressFrame")
            var barRect = findChild(indicator, "progressBar")
            verify(frame && barRect)
            verify(!frame.visible, "hidden without a running property")
            var running = Host.twoState("Installing", true)
            indicator.runningProp = running
            verify(frame.visible)
            root.progress.value = 0.5
            compare(barRect.width, 0.5 * 200 - 10)
            running.state = false
            verify(!frame.visible)
        }

        function test_blinkFlashesTheBorderOnce() {
            var frame = findChild(indicator, "progressFrame")
            indicator.runningProp = Host.twoState("Installing", true)
            compare(String(frame.border.color), "#999999")
            indicator.blink()
            verify(!indicator.blinking, "blink is a pulse")
            tryVerify(function() { return String(frame.border.color) !== "#999999" }, 200)
            tryVerify(function() { return String(frame.border.color) === "#999999" }, 1000,
                      "back to the border colour after the flash")
        }
    }

    TestCase {
        name: "DefaultBusyIndicatorStyle"
        when: windowShown

        function test_ringSizesAndTurning() {
            var mask = findChild(busy, "busyMask")
            var cover = findChild(busy, "busyCover")
            var ring = findChild(busy, "busyRing")
            verify(mask && cover && ring)
            fuzzyCompare(mask.width, 29.44, 0.001)
            fuzzyCompare(cover.width, 27.077, 0.001)

            busy.running = false
            var still = ring.angle
            wait(100)
            compare(ring.angle, still, "a stopped ring stands still")
            verify(ring.visible)

            busy.running = true
            tryVerify(function() { return ring.angle !== still }, 1000)
            busy.running = false
        }
    }

    // Keeps a picture of the scene the cases above checked.
    TestCase {
        name: "Screenshot"
        when: windowShown
        function test_saveScene() {
            grabImage(root).save(Host.artifactPath("indicators.png"))
        }
    }
}
