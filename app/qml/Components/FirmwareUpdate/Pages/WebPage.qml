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
    // A page that cannot be loaded stays hidden, waiting line and all, rather
    // than show the engine's error page.
    property bool hideFailed: false
    readonly property bool revealed: view.visible
    // No address loads nothing: that is no page either.
    readonly property bool failed: view.loadFailed || ("" + view.url) === ""
    // Nothing more to wait for: the page is shown, or it failed and stays hidden.
    readonly property bool settled: revealed || (hideFailed && failed)
    property alias view: view

    WebEngineView {
        id: view
        objectName: "webView"
        property bool loadFailed: false
        anchors.fill: parent
        visible: false
        onLoadingChanged: {
            if (loadRequest.status === WebEngineView.LoadStartedStatus) {
                visible = false
                loadFailed = false
                revealTimer.stop()
            } else {
                loadFailed = loadRequest.status === WebEngineView.LoadFailedStatus
                if (!(page.hideFailed && loadFailed))
                    revealTimer.restart()
            }
        }
    }
    Timer {
        id: revealTimer
        interval: 1000
        onTriggered: view.visible = true
    }
    RowLayout {
        anchors.centerIn: parent
        visible: !page.settled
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
