import QtQuick 2.3
import QtQuick.Controls 1.2
import QtQuick.Controls.Styles 1.2
import QtQuick.Layouts 1.1

ButtonStyle {
    background: Rectangle {
        property color base: root.colorScheme.update.moreLessButtonColor
        color: control.pressed ? Qt.lighter(base, 1.2) : control.hovered ? Qt.lighter(base, 1.1) : base
        Behavior on color { ColorAnimation { duration: 100 } }
    }
    label: RowLayout {
        Item { Layout.fillWidth: true }
        Text {
            property color base: root.colorScheme.update.moreLessTextColor
            text: control.text
            horizontalAlignment: Text.AlignRight
            font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
            color: control.pressed ? Qt.lighter(base, 1.2) : control.hovered ? Qt.lighter(base, 1.1) : base
            Behavior on color { ColorAnimation { duration: 100 } }
        }
        Image { source: control.checked ? "qrc:/images/btn-less.png" : "qrc:/images/btn-more.png" }
        Item { width: 5 }
    }
}
