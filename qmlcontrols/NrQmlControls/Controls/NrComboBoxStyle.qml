import QtQuick 2.4

// The base of the combo-box styles: colours and the looks of the face, the
// entries, the list's scroll view and what lies behind the list.
Item {
    property color backgroundColor: "#111111"
    property color foregroundColor: "#ffffff"
    property bool showDisabledItems: true
    property Component currentItemStyle
    property Component listItemStyle
    property Component scrollViewStyle
    property Component backgroundStyle
}
