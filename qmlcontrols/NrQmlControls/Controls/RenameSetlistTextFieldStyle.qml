import QtQuick 2.4
import QtQuick.Controls 1.4
import QtQuick.Controls.Styles 1.4

TextFieldStyle {
    renderType: Text.QtRendering
    textColor: "#ffffff"
    background: Rectangle {
        color: "#282828"
        radius: 3
        border.width: 1
        border.color: "#646464"
    }
}
