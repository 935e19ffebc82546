import QtQuick 2.4
import QtQuick.Controls 1.4
import QtQuick.Controls.Styles 1.4

TextFieldStyle {
    renderType: Text.QtRendering
    background: Item {}
}
