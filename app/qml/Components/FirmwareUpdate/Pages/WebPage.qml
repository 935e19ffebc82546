import QtQuick 2.3
import QtQuick.Layouts 1.1
import QtWebEngine 1.1
import NrQmlControls 1.0

// A web page revealed a second after it has loaded, with a waiting line in
// its place until then.
Item {
    id: page

    property alias url: view.url
    property string waitText: ""
    readonly property bool revealed: view.visible
    property alias view: view

    WebEngineView {
        id: view
        objectName: "webView"
        anchors.fill: parent
        visible: false
        onLoadingChanged: {
            if (loadRequest.status === WebEngineView.LoadStartedStatus)
                visible = false
            else
                revealTimer.restart()
        }
    }
    Timer {
        id: revealTimer
        interval: 1000
        onTriggered: view.visible = true
    }
    RowLayout {
        anchors.centerIn: parent
        visible: !view.visible
        NrBusyIndicator {
            implicitWidth: 24
            implicitHeight: 24
            running: parent.visible
            style: DefaultBusyIndicatorStyle { backgroundColor: root.colorScheme.update.backgroundColor }
        }
        Text {
            objectName: "webWaitText"
            text: page.waitText
            color: root.colorScheme.update.textColor
            font.pointSize: ScriptRoot.getDpiIndependentFontSize(10)
        }
    }
}
