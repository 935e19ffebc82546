import QtQuick 2.4
import QtTest 1.2
import ControlLayer 1.0
import NrQmlControls 1.0

Item {
    id: root
    width: 400
    height: 300

    property Item contentItem: root
    property QtObject colorScheme: QtObject {
        property QtObject globalEQ: QtObject { property color sliderLabelsColor: "#cccccc" }
    }

    NrSlider {
        id: slider
        objectName: "levelSlider"
        x: 10; y: 10; width: 200
        style: QuarionEQSliderStyle { grooveColor: "#333333"; grooveFilledColor: "#a21b19"; handleColor: "#ffffff" }
    }
    NrDiscreteSlider {
        id: discrete
        objectName: "stepSlider"
        x: 10; y: 80; width: 200
        style: QuarionDiscreteSliderStyle { grooveColor: "#333333"; grooveFilledColor: "#a21b19"; handleColor: "#ffffff" }
    }
    NrSimpleSlider {
        id: simple
        objectName: "simpleSlider"
        x: 10; y: 150; width: 200
        style: QuarionEQBidirectionalSliderStyle { grooveColor: "#333333"; grooveFilledColor: "#a21b19"; handleColor: "#ffffff" }
    }

    TestCase {
        name: "NrSlider"
        when: windowShown

        function test_heldStepButtonRepeatsAfterItsDelay() {
            var level = Host.real("Level", 50.0, 0.0, 100.0)
            slider.prop = level
            var button = findChild(slider, "increaseButton")
            verify(button && button.enabled)
            var steps = []
            var start = 0
            level.normalizedValueChanged.connect(function() { steps.push(Date.now() - start) })

            start = Date.now()
            mousePress(button, 10, 5)
            verify(level.acting, "acting while held")
            wait(150)
            compare(steps.length, 0, "nothing before the 200 ms delay and the first tick")
            tryVerify(function() { return steps.length >= 3 }, 2000)
            verify(steps[0] >= 235, "first step after " + steps[0] + " ms")
            verify(steps[2] - steps[0] >= 90, "then every 50 ms: " + steps)
            var held = steps.length
            mouseRelease(button, 10, 5)
            compare(steps.length, held + 1, "one more step at the release")
            verify(!level.acting)
            wait(120)
            compare(steps.length, held + 1, "no step after the release")
            fuzzyCompare(level.normalizedValue, 0.5 + 0.01 * steps.length, 1e-9)
        }

        function test_stepButtonsFollowTheRangeEnds() {
            var level = Host.real("Level", 100.0, 0.0, 100.0)
            slider.prop = level
            verify(!findChild(slider, "increaseButton").enabled)
            verify(findChild(slider, "decreaseButton").enabled)
            level.value = 0
            verify(findChild(slider, "increaseButton").enabled)
            verify(!findChild(slider, "decreaseButton").enabled)
        }

        function test_keysStepAndShiftStepsTen() {
            var level = Host.real("Level", 50.0, 0.0, 100.0)
            slider.prop = level
            slider.forceActiveFocus()
            keyClick(Qt.Key_Plus)
            fuzzyCompare(level.normalizedValue, 0.51, 1e-9)
            keyClick(Qt.Key_Comma)
            keyClick(Qt.Key_Minus, Qt.ShiftModifier)
            fuzzyCompare(level.normalizedValue, 0.40, 1e-9)
        }

        function test_ctrlPressResets() {
            var level = Host.real("Level", 50.0, 0.0, 100.0)
            slider.prop = level
            level.value = 80
            var inner = findChild(slider, "innerSlider")
            mouseClick(inner, 20, 20, Qt.LeftButton, Qt.ControlModifier)
            fuzzyCompare(level.value, 50.0, 1e-9)
        }
    }

    TestCase {
        name: "NrDiscreteSlider"
        when: windowShown

        function test_stepsTheIntegerValueWithinItsRange() {
            var band = Host.integer("Band", 3, 0, 4, [])
            discrete.prop = band
            var up = findChild(discrete, "increaseButton")
            var down = findChild(discrete, "decreaseButton")
            mouseClick(up, 10, 5)
            compare(band.value, 4)
            verify(!up.enabled, "at the maximum")
            mouseClick(down, 10, 5)
            mouseClick(down, 10, 5)
            compare(band.value, 2)
            compare(findChild(discrete, "innerSlider").value, 2)
        }
    }

    TestCase {
        name: "NrSimpleSlider"
        when: windowShown

        function test_valueAndPropertyFollowEachOther() {
            var pan = Host.real("Pan", 0.0, -50.0, 50.0)
            simple.prop = pan
            compare(simple.value, 0.5)
            pan.normalizedValue = 0.25
            compare(simple.value, 0.25)
            simple.value = 0.75
            fuzzyCompare(pan.normalizedValue, 0.75, 1e-9)
            var fill = findChild(simple, "grooveFill")
            fuzzyCompare(fill.width, 0.25 * simple.width, 1e-6)
            compare(fill.x, simple.width / 2, "filled from the centre to the right")
        }
    }

    // Keeps a picture of the scene the cases above checked.
    TestCase {
        name: "Screenshot"
        when: windowShown
        function test_saveScene() {
            grabImage(root).save(Host.artifactPath("sliders.png"))
        }
    }
}
