import QtQuick 2.3
import QtQuick.Controls 1.2
import ControlLayer 1.0
import "Pages"

// One device's update pages. The controller lowers some triggers inside the
// very signal that raised them, so by the time a handler here runs the
// property may read false again: every notification of a two-state property
// is a real change, so each handler counts them to know whether that one
// raised the trigger.
StackView {
    id: stackView
    objectName: "updateStackView"

    property QObjProperty confirmUpdate: ControlLayer.getProperty("/Updates/ConfirmUpdate")
    property QObjProperty showEULA: ControlLayer.getProperty("/Updates/ShowEULA")
    property QObjProperty showPreUpdate: ControlLayer.getProperty("/Updates/ShowPreUpdateInstruction")
    property QObjProperty installUpdate: ControlLayer.getProperty("/Updates/InstallUpdate")
    property QObjProperty installationCompleted: ControlLayer.getProperty("/Updates/InstallationCompleted")
    property QObjProperty currentUpdateIndex: ControlLayer.getProperty("/Updates/CurrentUpdateIndex")

    initialItem: updatesListPageComponent
    delegate: StackViewDelegate {
        pushTransition: StackViewTransition {}
        popTransition: StackViewTransition {}
    }


    // Made here, so the pages see the main window's root.colorScheme.
    Component { id: updatesListPageComponent; UpdatesListPage {} }
    Component { id: confirmPageComponent; UpdateConfirmPage {} }
    Component { id: eulaPageComponent; EULAPage {} }
    Component { id: preUpdatePageComponent; PreUpdatePage {} }
    Component { id: progressPageComponent; UpdateInProgressPage {} }
    Component { id: resultPageComponent; UpdateCompletedPage {} }

    Connections {
        target: stackView.confirmUpdate
        property bool raised: false
        Component.onCompleted: raised = stackView.confirmUpdate.state
        function onStateChanged() {
            raised = !raised
            if (raised && stackView.currentUpdateIndex.value !== -1)
                stackView.push(confirmPageComponent)
        }
    }
    Connections {
        target: stackView.showEULA
        property bool raised: false
        Component.onCompleted: raised = stackView.showEULA.state
        function onStateChanged() {
            raised = !raised
            if (raised) {
                stackView.push(eulaPageComponent)
                stackView.showEULA.state = false
            }
        }
    }
    Connections {
        target: stackView.showPreUpdate
        property bool raised: false
        Component.onCompleted: raised = stackView.showPreUpdate.state
        function onStateChanged() {
            raised = !raised
            if (raised && stackView.currentUpdateIndex.value !== -1) {
                stackView.push(preUpdatePageComponent)
                stackView.showPreUpdate.state = false
            }
        }
    }
    Connections {
        target: stackView.installUpdate
        property bool raised: false
        Component.onCompleted: raised = stackView.installUpdate.state
        function onStateChanged() {
            raised = !raised
            // An installation that ended at once has already shown its result.
            if (raised && !stackView.installationCompleted.state)
                stackView.push(progressPageComponent)
        }
    }
    Connections {
        target: stackView.installationCompleted
        property bool raised: false
        Component.onCompleted: raised = stackView.installationCompleted.state
        function onStateChanged() {
            raised = !raised
            if (raised)
                stackView.push(resultPageComponent)
        }
    }
}
