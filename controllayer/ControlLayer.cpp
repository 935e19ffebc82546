/*
 * Controllers hang below the layer as a tree of QObjects, and property paths are resolved by
 * walking that tree by object name. The constructor creates the shared undo stack, registers the
 * QML types and starts the timer behind the idle calls, which needs a running event loop. The
 * factory is only passed through.
 */
#include "ControlLayer.h"

#include "Controller.h"
#include "QIntProperty.h"
#include "QObjProperty.h"
#include "QObjPropertyModel.h"
#include "QObjectListModel.h"
#include "QRealProperty.h"
#include "QStringListProperty.h"
#include "QStringProperty.h"
#include "TwoStateProperty.h"

#include <QQmlEngine>
#include <QTimer>
#include <QUndoStack>
#include <QtQml>

ControlLayer::ControlLayer(NormalizationAlgorithmFactory* factory, QObject* parent)
    : QObject(parent)
    , m_factory(factory)
    , m_undoStack(new QUndoStack(this))
{
    // Properties that change on every progress report would otherwise grow
    // the stack for as long as the program runs.
    m_undoStack->setUndoLimit(UndoLimit);
    registerQmlTypes();
    m_idleTimer = new QTimer(this);
    m_idleTimer->setInterval(IdleInterval);
    connect(m_idleTimer, &QTimer::timeout, this, &ControlLayer::onIdleTimeout);
    m_idleTimer->start();
}

// QObject deletes the children: the stack, the timer and the registered controllers. The factory
// is not among them, so its owner must free it.
ControlLayer::~ControlLayer() = default;

QUndoStack* ControlLayer::undoStack() const
{
    return m_undoStack;
}

NormalizationAlgorithmFactory* ControlLayer::normalizationAlgorithmFactory() const
{
    return m_factory;
}

void ControlLayer::registerController(Controller* controller)
{
    // Takes ownership, and moves the controller here if it had another parent. Null is ignored.
    if (controller)
        controller->setParent(this);
}

void ControlLayer::registerQmlTypes() const
{
    // Registrations are process-wide; a second layer adds nothing.
    static const bool registered = [] {
        const char* uri = "ControlLayer";
        // Controller is abstract, so QML may use the type but not create one.
        qmlRegisterUncreatableType<Controller>(uri, 1, 0, "Controller", QStringLiteral("Do not create from Qml"));
        qmlRegisterType<QObjProperty>(uri, 1, 0, "QObjProperty");
        qmlRegisterType<QRealProperty>(uri, 1, 0, "QRealProperty");
        qmlRegisterType<QIntProperty>(uri, 1, 0, "QIntProperty");
        qmlRegisterType<QStringProperty>(uri, 1, 0, "QStringProperty");
        qmlRegisterType<QStringListProperty>(uri, 1, 0, "QStringListProperty");
        qmlRegisterType<TwoStateProperty>(uri, 1, 0, "TwoStateProperty");
        qmlRegisterType<QObjPropertyModel>(uri, 1, 0, "QObjPropertyModel");
        qmlRegisterType<QObjectListModel>(uri, 1, 0, "QObjectListModel");
        return true;
    }();
    Q_UNUSED(registered)
}

QObjProperty* ControlLayer::getProperty(const QString& path)
{
    // Empty parts are dropped, so "/Updates/Fetch" and "Updates/Fetch" both give two segments.
    const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.isEmpty())
        return nullptr;
    QObject* current = this;
    // Every segment but the last must name a controller directly below the current object. A path
    // of one segment skips the loop and is looked up from the layer itself.
    for (int i = 0; i + 1 < segments.size(); ++i) {
        QObject* next = nullptr;
        for (QObject* child : current->children()) {
            if (qobject_cast<Controller*>(child) && child->objectName() == segments.at(i)) {
                next = child;
                break;
            }
        }
        if (!next)
            return nullptr;
        current = next;
    }
    QObjProperty* property = current->findChild<QObjProperty*>(segments.last());
    // A property handed to QML stays its controller's: the QML collector must not take it.
    if (property)
        QQmlEngine::setObjectOwnership(property, QQmlEngine::CppOwnership);
    return property;
}

void ControlLayer::onIdleTimeout()
{
    for (Controller* controller : findChildren<Controller*>())
        controller->idle();
}
