import QtQuick 2.3

// The colours of every screen, read as root.colorScheme.<group>.<colour>.
Item {
    property alias applicationWindow: applicationWindowGroup
    property alias about: aboutGroup
    property alias update: updateGroup
    property alias loginDialog: loginDialogGroup
    property alias deviceListDelegate: deviceListDelegateGroup
    property alias componentListDelegate: componentListDelegateGroup

    Item {
        id: applicationWindowGroup
        property color backgroundColor: "#000000"
    }
    Item {
        id: aboutGroup
        property color backgroundColor: "#000000"
        property color textColor: "#ffffff"
    }
    Item {
        id: updateGroup
        property color backgroundColor: "#000000"
        property color foregroundColor: "#222222"
        property color textColor: "#ffffff"
        property color updateButtonColor: "#223322"
        property color moreLessButtonColor: "#223222"
        property color moreLessTextColor: "#cccccc"
        property color updateInProgressTextColor: "#ff0000"
    }
    Item {
        id: loginDialogGroup
        property color backgroundColor: "#80000000"
        property color textColor: "#ffffff"
        property color linkColor: "#AA0000"
    }
    Item {
        id: deviceListDelegateGroup
        property color enabledBackgroundColor: "#223322"
        property color disabledBackgroundColor: "#222222"
        property color enabledBorderColor: Qt.lighter("#223322", 1.2)
        property color disabledBorderColor: Qt.lighter("#222222", 1.2)
    }
    Item {
        id: componentListDelegateGroup
        property color enabledBackgroundColor: "#112211"
        property color disabledBackgroundColor: "#222222"
        property color enabledBorderColor: Qt.lighter("#112211", 1.2)
        property color disabledBorderColor: Qt.lighter("#222222", 1.2)
    }
}
