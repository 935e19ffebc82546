import QtQuick 2.4
import QtTest 1.2
import ControlLayer 1.0
import NrQmlControls 1.0

Item {
    id: root
    width: 400
    height: 300

    NrKnob {
        id: knob
        objectName: "knob"
        x: 10; y: 10; width: 104; height: 104
        style: DefaultKnobStyle {}
    }
    NrSwitcher {
        id: switcher
        objectName: "switcher"
        x: 150; y: 10; width: 120; height: 45
        style: DefaultQuarionSwitcherStyle {}
    }

    TestCase {
        name: "NrKnob"
        when: windowShown

        function init() {
            knob.prop = Host.real("Drive", 50.0, 0.0, 100.0)
        }

        function test_clickSetsTheValueFromThePointersAngle() {
            var cx = knob.width / 2
            var cy = knob.height / 2
            var cases = [
                ["top", cx, 2, 0.5],
                ["left", 2, cy, 40 / 260],
                ["right", knob.width - 2, cy, 220 / 260],
                ["below, clamped", cx, knob.height - 2, 0.0],
            ]
            for (var i = 0; i < cases.length; ++i) {
                mouseClick(knob, cases[i][1], cases[i][2])
                fuzzyCompare(knob.prop.normalizedValue, cases[i][3], 1e-9, cases[i][0])
            }
            compare(knob.normalizedValueFromAngle(0) < 0, true, "below the centre lies under 0")
        }

        function test_dragUpAddsStepsFinerWithCtrl() {
            var p = knob.prop
            mousePress(knob, 50, 60)
            verify(p.acting, "acting while held")
            Host.mouseMove(knob, 50, 55, Qt.LeftButton, Qt.NoModifier)
            Host.mouseMove(knob, 50, 50, Qt.LeftButton, Qt.NoModifier)
            mouseRelease(knob, 50, 50)
            verify(!p.acting)
            fuzzyCompare(p.normalizedValue, 0.6, 1e-9, "10 pixels up at 0.01 each")

            mousePress(knob, 50, 60)
            Host.mouseMove(knob, 50, 50, Qt.LeftButton, Qt.ControlModifier)
            mouseRelease(knob, 50, 50)
            fuzzyCompare(p.normalizedValue, 0.605, 1e-9, "10 pixels up at 0.0005 each")
        }

        function test_rightClickResetsAndWheelSteps() {
            var p = knob.prop
            p.value = 80
            mouseClick(knob, 50, 50, Qt.RightButton)
            fuzzyCompare(p.value, 50.0, 1e-9)
            mouseWheel(knob, 50, 50, 0, 120)
            fuzzyCompare(p.normalizedValue, 0.51, 1e-9)
            mouseWheel(knob, 50, 50, 0, -120)
            mouseWheel(knob, 50, 50, 0, -120)
            fuzzyCompare(p.normalizedValue, 0.49, 1e-9)
        }

        function test_aDragIsOneUndoStep() {
            var before = Host.undoCount()
            mousePress(knob, 50, 60)
            for (var y = 58; y >= 50; y -= 2)
                Host.mouseMove(knob, 50, y, Qt.LeftButton, Qt.NoModifier)
            mouseRelease(knob, 50, 50)
            compare(Host.undoCount(), before + 1)
        }
    }

    TestCase {
        name: "NrSwitcher"
        when: windowShown

        function test_clickPicksTheCellUnderThePointer() {
            var mode = Host.integer("Mode", 1, 0, 2, ["Off", "Low", "High"])
            switcher.prop = mode
            compare(switcher.count, 3)
            compare(switcher.itemWidth, 24)
            var cases = [[60, 0], [80, 1], [100, 2], [10, 2], [30, 2], [50, 0]]
            for (var i = 0; i < cases.length; ++i) {
                mouseClick(switcher, cases[i][0], 20)
                compare(mode.value, cases[i][1], "click at x " + cases[i][0])
            }
            var highlight = findChild(switcher, "switcherHighlight")
            tryCompare(highlight, "x", 24 * 2, 1000, "the highlight lies under value 0")
        }

        function test_ctrlClickResets() {
            var mode = Host.integer("Mode", 1, 0, 2, ["Off", "Low", "High"])
            switcher.prop = mode
            mouseClick(switcher, 100, 20)
            compare(mode.value, 2)
            mouseClick(switcher, 100, 20, Qt.LeftButton, Qt.ControlModifier)
            compare(mode.value, 1, "back to the default")
        }
    }

    // Keeps a picture of the scene the cases above checked.
    TestCase {
        name: "Screenshot"
        when: windowShown
        function test_saveScene() {
            grabImage(root).save(Host.artifactPath("knob_switcher.png"))
        }
    }
}
