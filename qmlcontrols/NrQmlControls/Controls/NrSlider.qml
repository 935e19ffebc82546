import QtQuick 2.4
import QtQuick.Controls 1.4
import ControlLayer 1.0
import NrQmlControls 1.0

// A slider on a real property with step buttons at its right end and a
// decimal entry that a right click opens over it.
Item {
    id: control

    property alias prop: slider.prop
    property alias style: slider.style
    property alias wheelEnabled: slider.wheelEnabled
    property alias stepSize: slider.stepSize
    property int increaseMultiplier: 1
    property int decreaseMultiplier: 1
    property color __buttonColor: slider.__style && slider.__style.grooveColor !== undefined
                                  ? slider.__style.grooveColor : "#222222"
    property bool __editing: false
    property bool __up: true

    implicitWidth: 200
    implicitHeight: 45
    enabled: prop ? prop.enabled : true

    // One step (count steps when given) through the property's own operations.
    function __step(up, count) {
        if (!prop || typeof (up ? prop.increase : prop.decrease) !== "function")
            return
        if (up)
            count === undefined ? prop.increase() : prop.increase(count)
        else
            count === undefined ? prop.decrease() : prop.decrease(count)
    }
    function __startRepeat(up) {
        __up = up
        if (prop && prop.acting !== undefined)
            prop.acting = true
        delayTimer.start()
    }
    function __stopRepeat() {
        if (prop && prop.acting !== undefined)
            prop.acting = false
        delayTimer.stop()
        repeatTimer.stop()
    }

    Keys.onPressed: {
        if (!visible)
            return
        var count = (event.modifiers & Qt.ShiftModifier) ? 10 : 1
        switch (event.key) {
        case Qt.Key_Less: case Qt.Key_Comma: case Qt.Key_Minus: case Qt.Key_Underscore:
            __step(false, count)
            event.accepted = true
            break
        case Qt.Key_Greater: case Qt.Key_Period: case Qt.Key_Equal: case Qt.Key_Plus:
            __step(true, count)
            event.accepted = true
            break
        }
    }

    Timer {
        id: delayTimer
        interval: 200
        onTriggered: repeatTimer.start()
    }
    Timer {
        id: repeatTimer
        interval: 50
        repeat: true
        onTriggered: control.__step(control.__up, control.__up ? control.increaseMultiplier : control.decreaseMultiplier)
    }

    NrSimpleSlider {
        id: slider
        objectName: "innerSlider"
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.right: buttons.left
        anchors.rightMargin: 1
        activeFocusOnPress: true
        wheelEnabled: false
        displayValueVisible: !control.__editing

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.RightButton
            onPressed: {
                control.__editing = true
                valueField.forceActiveFocus()
            }
        }
        // A Ctrl-press resets; a plain press goes on to the slider.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton
            onPressed: {
                if (!(mouse.modifiers & Qt.ControlModifier)) {
                    mouse.accepted = false
                    return
                }
                if (control.prop && control.prop.defaultValue !== undefined)
                    control.prop.value = control.prop.defaultValue
            }
        }
    }

    Rectangle {
        anchors.fill: slider
        color: "black"
        opacity: 0.5
        visible: valueField.visible
    }

    NrFloatTextField {
        id: valueField
        objectName: "valueField"
        prop: control.prop
        decimals: 3
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 1
        anchors.right: parent.right
        anchors.rightMargin: control.height - 1
        visible: control.__editing
        enableByDoubleClick: false
        menu: null
        horizontalAlignment: TextInput.AlignRight
        textColor: "white"
        font.family: "Roboto"
        font.bold: true
        font.pointSize: typeof QuarionScriptRoot !== "undefined" && QuarionScriptRoot
                        ? QuarionScriptRoot.getDpiIndependentFontSize(10) : 10
        style: TransparentTextFieldStyle {}
        onVisibleChanged: {
            if (visible)
                selectAll()
        }
        onActiveFocusChanged: {
            if (!activeFocus)
                control.__editing = false
        }
    }

    Column {
        id: buttons
        anchors.right: parent.right
        anchors.top: parent.top
        width: control.implicitHeight
        spacing: 1

        MouseArea {
            id: increaseButton
            objectName: "increaseButton"
            width: control.implicitHeight
            height: control.implicitHeight / 2
            hoverEnabled: true
            enabled: control.prop && control.prop.normalizedValue !== undefined ? control.prop.normalizedValue < 1.0 : false
            Rectangle {
                anchors.fill: parent
                color: control.__buttonColor
                opacity: parent.containsMouse && parent.pressed ? 0.7 : (parent.containsMouse ? 0.85 : 1.0)
            }
            Image {
                anchors.centerIn: parent
                source: "images/btn-less.png"
            }
            onPressed: control.__startRepeat(true)
            onReleased: control.__stopRepeat()
            onCanceled: control.__stopRepeat()
            onClicked: {
                control.forceActiveFocus()
                control.__step(true, control.increaseMultiplier)
            }
        }
        MouseArea {
            id: decreaseButton
            objectName: "decreaseButton"
            width: control.implicitHeight
            height: control.implicitHeight / 2 - 1
            hoverEnabled: true
            enabled: control.prop && control.prop.normalizedValue !== undefined ? control.prop.normalizedValue > 0.0 : false
            Rectangle {
                anchors.fill: parent
                color: control.__buttonColor
                opacity: parent.containsMouse && parent.pressed ? 0.7 : (parent.containsMouse ? 0.85 : 1.0)
            }
            Image {
                anchors.centerIn: parent
                source: "images/btn-more.png"
            }
            onPressed: control.__startRepeat(false)
            onReleased: control.__stopRepeat()
            onCanceled: control.__stopRepeat()
            onClicked: {
                control.forceActiveFocus()
                control.__step(false, control.decreaseMultiplier)
            }
        }
    }
}
