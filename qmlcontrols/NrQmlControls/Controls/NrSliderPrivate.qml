import QtQuick 2.4
import QtQuick.Controls 1.4
import QtQuick.Controls.Private 1.0

// A slider on a range model: the handle follows the pointer once the press
// has moved past the drag threshold, the wheel can be switched off, and the
// arrow keys leave the value alone.
Control {
    id: slider

    property int orientation: Qt.Horizontal
    property alias minimumValue: range.minimumValue
    property alias maximumValue: range.maximumValue
    property bool updateValueWhileDragging: true
    readonly property alias pressed: mouseArea.pressed
    readonly property alias hovered: mouseArea.handleHovered
    property alias stepSize: range.stepSize
    property alias value: range.value
    property bool activeFocusOnPress: false
    property bool tickmarksEnabled: false
    property bool wheelEnabled: true

    readonly property bool __horizontal: orientation === Qt.Horizontal
    property alias __handlePos: range.position

    activeFocusOnTab: true
    style: Qt.createComponent(Qt.resolvedUrl("NrSliderStyle.qml"), slider)

    Accessible.role: Accessible.Slider
    function accessibleIncreaseAction() { range.increaseSingleStep() }
    function accessibleDecreaseAction() { range.decreaseSingleStep() }

    RangeModel {
        id: range
        minimumValue: 0.0
        maximumValue: 1.0
        value: 0
        stepSize: 0.0
        inverted: !slider.__horizontal
        positionAtMinimum: 0
        positionAtMaximum: slider.__horizontal ? slider.width - handle.width : slider.height - handle.height
    }

    // Stands for the style's handle: the pointer moves this, the range
    // model maps it to a value.
    Item {
        id: handle
        objectName: "sliderHandle"
        anchors.verticalCenter: slider.__horizontal ? parent.verticalCenter : undefined
        anchors.horizontalCenter: slider.__horizontal ? undefined : parent.horizontalCenter
        width: slider.__panel ? slider.__panel.handleWidth : 0
        height: slider.__panel ? slider.__panel.handleHeight : 0

        function takePosition() {
            if (slider.updateValueWhileDragging || !mouseArea.dragging)
                range.position = slider.__horizontal ? x : y
        }
        onXChanged: if (slider.__horizontal) takePosition()
        onYChanged: if (!slider.__horizontal) takePosition()
    }

    // While a drag runs, values set from outside leave the handle where it is.
    function __placeHandle() {
        if (mouseArea.dragging)
            return
        if (__horizontal)
            handle.x = range.position
        else
            handle.y = range.position
    }
    Connections {
        target: range
        function onPositionChanged() { slider.__placeHandle() }
    }
    Component.onCompleted: __placeHandle()

    MouseArea {
        id: mouseArea
        objectName: "sliderMouseArea"
        anchors.fill: parent
        hoverEnabled: Settings.hoverEnabled

        property real clickOffset: 0
        property real pressX: 0
        property real pressY: 0
        property bool handleHovered: false
        readonly property bool dragging: pressed && preventStealing

        function clamp(pos) {
            return Math.max(range.positionAtMinimum, Math.min(range.positionAtMaximum, pos))
        }
        function updateHandlePosition(mouse, force) {
            var along, beyond
            if (slider.__horizontal) {
                along = clamp(mouse.x + clickOffset - handle.width / 2)
                beyond = Math.abs(mouse.x - pressX) >= Settings.dragThreshold
            } else {
                along = clamp(mouse.y + clickOffset - handle.height / 2)
                beyond = Math.abs(mouse.y - pressY) >= Settings.dragThreshold
            }
            if (beyond)
                preventStealing = true
            if (beyond || force) {
                if (slider.__horizontal)
                    handle.x = along
                else
                    handle.y = along
            }
        }
        function overHandle(mouse) {
            var p = mapToItem(handle, mouse.x, mouse.y)
            return handle.contains(Qt.point(p.x, p.y))
        }

        onPositionChanged: {
            if (pressed)
                updateHandlePosition(mouse, !Settings.hasTouchScreen || preventStealing)
            handleHovered = overHandle(mouse)
        }
        onPressed: {
            if (slider.activeFocusOnPress)
                slider.forceActiveFocus()
            if (overHandle(mouse)) {
                var p = mapToItem(handle, mouse.x, mouse.y)
                clickOffset = slider.__horizontal ? handle.width / 2 - p.x : handle.height / 2 - p.y
            }
            pressX = mouse.x
            pressY = mouse.y
            updateHandlePosition(mouse, !Settings.hasTouchScreen)
        }
        onReleased: {
            if (Settings.hasTouchScreen)
                updateHandlePosition(mouse, true)
            if (!slider.updateValueWhileDragging)
                range.position = slider.__horizontal ? handle.x : handle.y
            clickOffset = 0
            preventStealing = false
        }
        onExited: handleHovered = false
        onCanceled: {
            clickOffset = 0
            preventStealing = false
        }
        onWheel: {
            if (!slider.wheelEnabled) {
                wheel.accepted = false
                return
            }
            var free = range.positionAtMaximum - range.positionAtMinimum
            var perPixel = free > 0 ? (range.maximumValue - range.minimumValue) / free : 0
            // Both axes act alike; one notch counts as 20 pixels.
            var d = (wheel.angleDelta.y !== 0 ? wheel.angleDelta.y : wheel.angleDelta.x) / 120 * 20
            if (d === 0)
                return
            var change = Math.abs(d) * perPixel > range.stepSize ? d * perPixel
                                                                 : (d > 0 ? range.stepSize : -range.stepSize)
            range.value = range.value + change
        }
    }
}
