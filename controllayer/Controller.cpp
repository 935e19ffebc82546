/*
 * Each controller is a named node: its object name is what ControlLayer::getProperty() matches,
 * and Qt parenthood gives it ownership of sub-controllers and properties.
 */
#include "Controller.h"

Controller::Controller(const QString& name, ControlLayer* layer, NormalizationAlgorithmFactory* factory,
                       QUndoStack* undoStack, QObject* parent)
    : QObject(parent)
    , m_layer(layer)
    , m_factory(factory)
    , m_undoStack(undoStack)
{
    setObjectName(name);
}

Controller::~Controller() = default;

ControlLayer* Controller::controlLayer() const
{
    return m_layer;
}

NormalizationAlgorithmFactory* Controller::normalizationAlgorithmFactory() const
{
    return m_factory;
}

QUndoStack* Controller::undoStack() const
{
    // Becomes null once the stack is destroyed, because the member is a QPointer.
    return m_undoStack.data();
}

void Controller::registerController(Controller* controller)
{
    if (controller && controller != this)
        controller->setParent(this);
}

void Controller::destroyProperty(QObjProperty* property)
{
    // Deletes at once, so pointers to the property dangle afterwards.
    delete property;
}

void Controller::idle()
{
    for (Controller* controller : findChildren<Controller*>())
        controller->idle();
}
