/*
 * Holds a text that can be changed with undo, next to an editable flag and a maximum length that
 * are set directly. Text goes from setString, through a command if there is a stack, to
 * setStringPrivate, whose stringChanged is forwarded to the base's changed. The two settings emit
 * signals of their own, which are not forwarded.
 */
#include "QStringProperty.h"

QStringProperty::QStringProperty(QObject* parent)
    : QObjProperty(parent)
{
    connect(this, &QStringProperty::stringChanged, this, &QObjProperty::changed);
}

// Delegates with notifyWhenEqual off. The other constructor connects stringChanged to changed;
// connecting here too would emit changed twice per text change.
QStringProperty::QStringProperty(const QString& name, const QString& string, bool editable, int maximumLength,
                                 NormalizationAlgorithmFactory* factory, QUndoStack* undoStack, QObject* parent)
    : QStringProperty(name, string, editable, maximumLength, false, factory, undoStack, parent)
{
}

QStringProperty::QStringProperty(const QString& name, const QString& string, bool editable, int maximumLength,
                                 bool notifyWhenEqual, NormalizationAlgorithmFactory*, QUndoStack* undoStack,
                                 QObject* parent)
    : QObjProperty(name, undoStack, parent)
    , m_string(string)
    , m_editable(editable)
    , m_maximumLength(maximumLength)
    , m_notifyWhenEqual(notifyWhenEqual)
{
    connect(this, &QStringProperty::stringChanged, this, &QObjProperty::changed);
}

QString QStringProperty::string() const
{
    return m_string;
}

void QStringProperty::setString(const QString& string)
{
    // With m_notifyWhenEqual set, writing "x" over "x" passes this check and takes the same route
    // as a real change.
    if (string == m_string && !m_notifyWhenEqual)
        return;
    if (QUndoStack* stack = undoStack())
        stack->push(new QStringPropertySetStringCommand(this, m_string, string));
    else
        setStringPrivate(string);
}

void QStringProperty::setStringPrivate(const QString& string)
{
    m_string = string;
    emit stringChanged();
}

bool QStringProperty::editable() const
{
    return m_editable;
}

void QStringProperty::setEditable(bool editable)
{
    if (editable == m_editable)
        return;
    m_editable = editable;
    emit editableChanged();
}

int QStringProperty::maximumLength() const
{
    return m_maximumLength;
}

void QStringProperty::setMaximumLength(int maximumLength)
{
    if (maximumLength == m_maximumLength)
        return;
    m_maximumLength = maximumLength;
    emit maximumLengthChanged();
}

bool QStringProperty::notifyWhenEqual() const
{
    return m_notifyWhenEqual;
}
