/*
 * Gives properties a name, a path, an enabled flag and a weak link to an undo stack, and gives
 * their undo commands a weak link back. The base undo() and redo() change nothing themselves; the
 * value command template calls them first and then applies its value.
 */
#include "QObjProperty.h"

QObjProperty::QObjProperty(QObject* parent)
    : QObject(parent)
{
}

QObjProperty::QObjProperty(const QString& name, QUndoStack* undoStack, QObject* parent)
    : QObject(parent)
    , m_undoStack(undoStack)
{
    setObjectName(name);
}

QString QObjProperty::path() const
{
    // Prepending puts the outermost name first: Gain in Main in Mixer gives /Mixer/Main/Gain.
    QString prefix;
    // The walk stops at the first unnamed ancestor (the control layer has no name).
    for (QObject* ancestor = parent(); ancestor && !ancestor->objectName().isEmpty();
         ancestor = ancestor->parent())
        prefix.prepend(QLatin1Char('/') + ancestor->objectName());
    return prefix + QLatin1Char('/') + objectName();
}

bool QObjProperty::enabled() const
{
    return m_enabled;
}

void QObjProperty::setEnabled(bool enabled)
{
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    emit enabledChanged();
}

QUndoStack* QObjProperty::undoStack() const
{
    return m_undoStack.data();
}

QObjPropertyUndoCommand::QObjPropertyUndoCommand(QObjProperty* property, QUndoCommand* parent)
    : QUndoCommand(parent)
    , m_property(property)
{
    // The text is taken once here, so a later renaming does not reach it.
    if (property)
        setText(property->path());
}

QObjPropertyUndoCommand::~QObjPropertyUndoCommand() = default;

void QObjPropertyUndoCommand::undo()
{
}

void QObjPropertyUndoCommand::redo()
{
}

QObjProperty* QObjPropertyUndoCommand::property() const
{
    return m_property.data();
}
