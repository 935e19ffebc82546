#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUndoCommand>
#include <QUndoStack>

// The base of every property kind: a named object whose value changes are
// announced through changed(), which the creating controller listens to.
class QObjProperty : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)

public:
    explicit QObjProperty(QObject* parent = nullptr);
    QObjProperty(const QString& name, QUndoStack* undoStack, QObject* parent);

    // "/Controller/Name": the names of the named ancestors, then the own name.
    QString path() const;

    bool enabled() const;
    void setEnabled(bool enabled);

    // Null when changes apply directly (also once the stack itself is gone).
    QUndoStack* undoStack() const;

signals:
    void changed();
    void enabledChanged();

private:
    QPointer<QUndoStack> m_undoStack;
    bool m_enabled = true;
};

// The base of the commands through which a property with an undo stack
// changes its value. The property is held weakly: undoing or redoing after the
// property is gone does nothing.
class QObjPropertyUndoCommand : public QUndoCommand
{
public:
    explicit QObjPropertyUndoCommand(QObjProperty* property, QUndoCommand* parent = nullptr);
    ~QObjPropertyUndoCommand() override;

    void undo() override;
    void redo() override;

    QObjProperty* property() const;

protected:
    template <typename T>
    T* propertyAs() const
    {
        return qobject_cast<T*>(m_property.data());
    }

private:
    QPointer<QObjProperty> m_property;
};

// A command of one value change of a kind, applied through the kind's private
// setter (no comparison, no stack).
template <typename Kind, typename Value, auto Apply>
class QObjPropertyValueCommand : public QObjPropertyUndoCommand
{
public:
    QObjPropertyValueCommand(Kind* property, const Value& oldValue, const Value& newValue)
        : QObjPropertyUndoCommand(property)
        , m_oldValue(oldValue)
        , m_newValue(newValue)
    {
    }

    void undo() override
    {
        QObjPropertyUndoCommand::undo();
        apply(m_oldValue);
    }

    void redo() override
    {
        QObjPropertyUndoCommand::redo();
        apply(m_newValue);
    }

protected:
    Value m_oldValue;
    Value m_newValue;

private:
    void apply(const Value& value)
    {
        if (Kind* property = propertyAs<Kind>())
            (property->*Apply)(value);
    }
};
