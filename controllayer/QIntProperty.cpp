/*
 * Keeps an integer, its range and its display strings, and announces changes by signals. A new
 * value enters through setValue, which either pushes a command on the undo stack or calls
 * setValuePrivate directly. The command ends in setValuePrivate too, so valueChanged has a single
 * source. From there connectSignals passes the change on to the base class and to the text. Moving
 * a range limit past the value moves the value along.
 */
#include "QIntProperty.h"

#include <limits>

QIntProperty::QIntProperty(QObject* parent)
    : QObjProperty(parent)
    , m_minimum(std::numeric_limits<int>::min())
    , m_maximum(std::numeric_limits<int>::max())
{
    connectSignals();
}

QIntProperty::QIntProperty(const QString& name, int value, int minimum, int maximum,
                           NormalizationAlgorithmFactory* factory, QUndoStack* undoStack, QObject* parent)
    : QIntProperty(name, value, minimum, maximum, QString(), QStringList(), factory, undoStack, parent)
{
}

QIntProperty::QIntProperty(const QString& name, int value, int minimum, int maximum, const QString& displayName,
                           NormalizationAlgorithmFactory* factory, QUndoStack* undoStack, QObject* parent)
    : QIntProperty(name, value, minimum, maximum, displayName, QStringList(), factory, undoStack, parent)
{
}

QIntProperty::QIntProperty(const QString& name, int value, int minimum, int maximum, const QString& displayName,
                           const QStringList& displayStrings, NormalizationAlgorithmFactory*,
                           QUndoStack* undoStack, QObject* parent)
    : QObjProperty(name, undoStack, parent)
    , m_value(value)
    , m_defaultValue(value)
    , m_minimum(minimum)
    , m_maximum(maximum)
    , m_displayName(displayName)
    , m_displayStrings(displayStrings)
{
    connectSignals();
}

void QIntProperty::connectSignals()
{
    // displayStringsChanged leads to stringChanged but not to changed, so a listener that shows
    // the strings has to connect to it separately, as QObjPropertyModel does.
    connect(this, &QIntProperty::valueChanged, this, &QObjProperty::changed);
    connect(this, &QIntProperty::valueChanged, this, &QIntProperty::stringChanged);
    connect(this, &QIntProperty::displayStringsChanged, this, &QIntProperty::stringChanged);
}

int QIntProperty::value() const
{
    return m_value;
}

void QIntProperty::setValue(int value)
{
    if (value == m_value)
        return;
    // push() runs the command's redo() at once, so the new value is in place on return on both
    // paths. The stack then owns the command.
    if (QUndoStack* stack = undoStack())
        stack->push(new QIntPropertySetValueCommand(this, m_value, value));
    else
        setValuePrivate(value);
}

void QIntProperty::setValuePrivate(int value)
{
    m_value = value;
    emit valueChanged();
}

int QIntProperty::defaultValue() const
{
    return m_defaultValue;
}

void QIntProperty::setDefaultValue(int value)
{
    if (value == m_defaultValue)
        return;
    m_defaultValue = value;
    emit defaultValueChanged();
}

int QIntProperty::minimum() const
{
    return m_minimum;
}

void QIntProperty::setMinimum(int minimum)
{
    if (minimum == m_minimum)
        return;
    // The value follows first, while the old minimum is still in place.
    if (m_value < minimum)
        setValue(minimum);
    m_minimum = minimum;
    emit minimumChanged();
}

int QIntProperty::maximum() const
{
    return m_maximum;
}

void QIntProperty::setMaximum(int maximum)
{
    if (maximum == m_maximum)
        return;
    // With the value at 8, lowering the maximum from 10 to 5 sets the value to 5 first, so
    // listeners of valueChanged still read 10 from maximum().
    if (maximum < m_value)
        setValue(maximum);
    m_maximum = maximum;
    emit maximumChanged();
}

QString QIntProperty::displayName() const
{
    return m_displayName;
}

QStringList QIntProperty::displayStrings() const
{
    return m_displayStrings;
}

void QIntProperty::setDisplayStrings(const QStringList& displayStrings)
{
    if (displayStrings == m_displayStrings)
        return;
    m_displayStrings = displayStrings;
    emit displayStringsChanged();
}

QString QIntProperty::string() const
{
    if (m_displayStrings.isEmpty())
        return QString::number(m_value);
    // A value outside the list gives an empty string: with the strings Off and On, 1 gives On,
    // while 2 and -1 give the empty one.
    return m_displayStrings.value(m_value);
}
