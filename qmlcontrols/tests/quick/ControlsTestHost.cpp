/*
 * Gives QML tests a C++ host that makes control properties and sends pointer events. For each
 * engine, Setup creates a control layer and a host and puts both into the root context before the
 * tests load. The host registers one controller with the layer and makes the properties for it;
 * undoCount reads the layer's undo stack, which is where a test sees the effect of undoable ones.
 */
#include "ControlsTestHost.h"

#include "ControlLayer.h"
#include "LsanSuppressions.h"
#include "NormalizationAlgorithm.h"
#include "QStringProperty.h"
#include "TwoStateProperty.h"

#include <QDir>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUndoStack>
#include <QtQuickTest>

namespace {
template <typename T>
T* keep(T* property)
{
    // An object returned from an invokable method with no explicit owner can be taken over by the
    // JavaScript garbage collector, which could then delete it while C++ still uses it.
    QQmlEngine::setObjectOwnership(property, QQmlEngine::CppOwnership);
    return property;
}
} // namespace

ControlsTestHost::ControlsTestHost(ControlLayer* layer, NormalizationAlgorithmFactory* factory,
                                   QObject* parent)
    : QObject(parent)
    , m_layer(layer)
    , m_controller(new TestController(QStringLiteral("Test"), layer, factory, layer->undoStack(), layer))
{
    layer->registerController(m_controller);
}

QObject* ControlsTestHost::twoState(const QString& name, bool state)
{
    return keep(m_controller->createNonUndoableProperty<TwoStateProperty>(name, state));
}

QObject* ControlsTestHost::string(const QString& name, const QString& text)
{
    return keep(m_controller->createNonUndoableProperty<QStringProperty>(
        name, text, true, QStringProperty::DefaultMaximumLength));
}

QObject* ControlsTestHost::integer(const QString& name, int value, int minimum, int maximum,
                                   const QStringList& displayStrings)
{
    // Built directly, so the link to the controller is made here too; without it, changes to an
    // integer would not be counted.
    auto* p = new TestIntProperty(name, value, minimum, maximum, name, displayStrings,
                                  m_layer->normalizationAlgorithmFactory(), nullptr, m_controller);
    connect(p, &QObjProperty::changed, m_controller, &Controller::onPropertyChanged);
    return keep(p);
}

QObject* ControlsTestHost::real(const QString& name, double value, double minimum, double maximum)
{
    return keep(m_controller->createUndoableProperty<TestRealProperty>(
        name, value, minimum, maximum, true, name, "%.1f",
        NormalizationAlgorithmFactory::Linear));
}

void ControlsTestHost::mouseMove(QQuickItem* item, double x, double y, int buttons, int modifiers)
{
    // An item outside a window has nowhere to send the event, so the call does nothing.
    if (!item || !item->window())
        return;
    // The event needs the point in window and screen coordinates. Its button is NoButton because
    // no button causes a move; the held ones travel in the buttons mask.
    const QPointF scene = item->mapToScene(QPointF(x, y));
    QMouseEvent move(QEvent::MouseMove, scene, scene, item->window()->mapToGlobal(scene.toPoint()),
                     Qt::NoButton, Qt::MouseButtons(buttons), Qt::KeyboardModifiers(modifiers));
    QGuiApplication::sendEvent(item->window(), &move);
}

QString ControlsTestHost::artifactPath(const QString& fileName) const
{
    const QString dir = QStringLiteral(NR_TEST_ARTIFACT_DIR);
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + fileName;
}

int ControlsTestHost::undoCount() const
{
    return m_layer->undoStack()->count();
}

// The test host registers the control layer's module, as the program does,
// and loads the plug-in from the build folder.
class Setup : public QObject
{
    Q_OBJECT

public slots:
    // Qt Quick Test finds this slot and cleanupTestCase by name, so neither can be renamed.
    void qmlEngineAvailable(QQmlEngine* engine)
    {
        engine->addImportPath(QStringLiteral(NR_QML_IMPORT_DIR));
        auto* layer = new ControlLayer(&m_factory, engine);
        auto* host = new ControlsTestHost(layer, &m_factory, engine);
        engine->rootContext()->setContextProperty(QStringLiteral("ControlLayer"), layer);
        engine->rootContext()->setContextProperty(QStringLiteral("Host"), host);
        engine->rootContext()->setContextProperty(QStringLiteral("QuarionScriptRoot"), host);
    }
    void cleanupTestCase() { keepGraphicsDriversLoaded(); }

private:
    NormalizationAlgorithmFactory m_factory;
};

QUICK_TEST_MAIN_WITH_SETUP(NrQmlControls, Setup)

#include "ControlsTestHost.moc"
