import QtQuick 2.3

Item {
    property string upperText: ""
    property string lowerText: ""
    property color textColor: "white"
    property bool lowerBold: false
    property int alignment: Text.AlignLeft

    width: Math.max(upper.implicitWidth, lower.implicitWidth)
    height: upper.implicitHeight + lower.implicitHeight + 10
    implicitWidth: width
    implicitHeight: height

    Text {
        id: upper
        width: parent.width
        horizontalAlignment: parent.alignment
        text: parent.upperText
        color: parent.textColor
        font.pointSize: ScriptRoot.getDpiIndependentFontSize(14)
    }
    Text {
        id: lower
        anchors.top: upper.bottom
        anchors.topMargin: 10
        width: parent.width
        horizontalAlignment: parent.alignment
        text: parent.lowerText
        color: parent.textColor
        font.bold: parent.lowerBold
        font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
    }
}
