import QtQuick 2.4
import QtQuick.Controls 1.4
import QtQuick.Controls.Styles 1.4
import ControlLayer 1.0

// Two pictures side by side; the one for the current state is lit.
CheckBoxStyle {
    id: controlStyle

    property string leftIcon
    property string rightIcon

    indicator: Row {
        Image {
            source: controlStyle.leftIcon
            sourceSize.width: 32
            sourceSize.height: 32
            opacity: control.checked ? 1.0 : 0.25
        }
        Image {
            source: controlStyle.rightIcon
            sourceSize.width: 32
            sourceSize.height: 32
            opacity: control.checked ? 0.25 : 1.0
        }
    }
}
