/*
 * Registers the module's types with the QML engine in two groups: C++ classes directly, and QML
 * controls from a table of names that are turned into resource URLs. registerTypes loads the
 * resources and makes both kinds known under the given uri, and initializeEngine adds the resource
 * root to the import path.
 */
#include "NrQuickControlsPlugin.h"

#include "DragArea.h"
#include "DragHandler.h"
#include "DropArea.h"
#include "InverseMouseArea.h"
#include "NrDoubleValidator.h"

#include <QQmlEngine>
#include <QUrl>

// Q_INIT_RESOURCE declares a function of the global namespace, so it is wrapped in a free function
// outside any namespace. The name must match that of the resource collection.
static void initResources()
{
    Q_INIT_RESOURCE(nrqmlcontrols);
}

// Each name serves both as the QML type name and as the file's base name, so a new control needs a
// row here and a file of exactly that name in the resources.
const NrQuickControlsPlugin::QmlType NrQuickControlsPlugin::types[] = {
    {"NrBusyIndicator", 1, 0},
    {"NrBusyIndicatorStyle", 1, 0},
    {"DefaultBusyIndicatorStyle", 1, 0},
    {"NrProgressIndicator", 1, 0},
    {"NrProgressIndicatorStyle", 1, 0},
    {"DefaultProgressIndicatorStyle", 1, 0},
    {"NrButton", 1, 0},
    {"NrTwoStateButton", 1, 0},
    {"DefaultQuarionButtonStyle", 1, 0},
    {"NrCheckBox", 1, 0},
    {"DefaultCheckBoxStyle", 1, 0},
    {"TwoImagesCheckBoxButtonStyle", 1, 0},
    {"QuarionTitledOnOffCheckBoxButtonStyle", 1, 0},
    {"BypassCheckBoxStyle", 1, 0},
    {"NrTextField", 1, 0},
    {"NrFloatTextField", 1, 0},
    {"NrIntTextField", 1, 0},
    {"TransparentTextFieldStyle", 1, 0},
    {"RenameSetlistTextFieldStyle", 1, 0},
    {"NrKnob", 1, 0},
    {"NrKnobStyle", 1, 0},
    {"DefaultKnobStyle", 1, 0},
    {"NrSliderPrivate", 1, 0},
    {"NrSlider", 1, 0},
    {"NrSimpleSlider", 1, 0},
    {"NrSimpleDiscreteSlider", 1, 0},
    {"NrDiscreteSlider", 1, 0},
    {"NrSliderStyle", 1, 0},
    {"QuarionEQBidirectionalSliderStyle", 1, 0},
    {"QuarionEQSliderStyle", 1, 0},
    {"QuarionDiscreteSliderStyle", 1, 0},
    {"NrComboBox", 1, 0},
    {"NrRenameableComboBox", 1, 0},
    {"NrLabeledComboBox", 1, 0},
    {"NrComboBoxPrivate", 1, 0},
    {"NrComboBoxStyle", 1, 0},
    {"DefaultComboBoxStyle", 1, 0},
    {"DefaultLabeledComboBoxStyle", 1, 0},
    {"SetlistComboBoxStyle", 1, 0},
    {"SnapshotsComboBoxStyle", 1, 0},
    {"DefaultScrollViewStyle", 1, 0},
    {"ModelSelectionScrollViewStyle", 1, 0},
    {"DefaultProgressBarStyle", 1, 0},
    {"NrSwitcher", 1, 0},
    {"NrSwitcherStyle", 1, 0},
    {"DefaultQuarionSwitcherStyle", 1, 0},
    {"NrFocusScope", 1, 0},
};
// The header declares the array without a bound, so its size can be computed only after the
// definition above.
const int NrQuickControlsPlugin::typeCount = int(sizeof(types) / sizeof(types[0]));

void NrQuickControlsPlugin::registerTypes(const char* uri)
{
    initResources();
    // The drop area's signals carry the drop action to QML and to queued slots.
    qRegisterMetaType<Qt::DropAction>("Qt::DropAction");

    qmlRegisterType<InverseMouseArea>(uri, 1, 0, "InverseMouseArea");
    qmlRegisterType<DragArea>(uri, 1, 0, "DragArea");
    qmlRegisterType<DropArea>(uri, 1, 0, "DropArea");
    qmlRegisterType<DragHandler>(uri, 1, 0, "DragHandler");
    qmlRegisterType<NrDoubleValidator>(uri, 1, 0, "NrDoubleValidator");

    for (const QmlType& type : types) {
        // For example, "NrButton" gives qrc:/NrQmlControls/Controls/NrButton.qml.
        const QUrl url(QStringLiteral("qrc:/NrQmlControls/Controls/")
                       + QLatin1String(type.name) + QStringLiteral(".qml"));
        qmlRegisterType(url, uri, type.major, type.minor, type.name);
    }
}

void NrQuickControlsPlugin::initializeEngine(QQmlEngine* engine, const char* uri)
{
    Q_UNUSED(uri);
    // With the resource root as an import path, the engine also looks for modules in folders such
    // as qrc:/NrQmlControls.
    engine->addImportPath(QStringLiteral("qrc:/"));
}
