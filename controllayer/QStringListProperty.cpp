/*
 * Keeps a list of strings that can be changed with or without an undo stack. setStringList drops
 * an equal list, then pushes a command built from the old and new lists or, without a stack, calls
 * setStringListPrivate. That method stores the list and emits, and stringListChanged is forwarded
 * to the base's changed.
 */
#include "QStringListProperty.h"

QStringListProperty::QStringListProperty(QObject* parent)
    : QObjProperty(parent)
{
    connect(this, &QStringListProperty::stringListChanged, this, &QObjProperty::changed);
}

QStringListProperty::QStringListProperty(const QString& name, const QStringList& stringList,
                                         NormalizationAlgorithmFactory*, QUndoStack* undoStack, QObject* parent)
    : QObjProperty(name, undoStack, parent)
    , m_stringList(stringList)
{
    connect(this, &QStringListProperty::stringListChanged, this, &QObjProperty::changed);
}

QStringList QStringListProperty::stringList() const
{
    return m_stringList;
}

void QStringListProperty::setStringList(const QStringList& stringList)
{
    if (stringList == m_stringList)
        return;
    if (QUndoStack* stack = undoStack())
        stack->push(new QStringListPropertySetStringListCommand(this, m_stringList, stringList));
    else
        setStringListPrivate(stringList);
}

void QStringListProperty::setStringListPrivate(const QStringList& stringList)
{
    // Read before the assignment replaces the list: swapping two entries for two others emits
    // stringListChanged alone, swapping two for three emits countChanged as well.
    const int oldCount = m_stringList.size();
    m_stringList = stringList;
    emit stringListChanged();
    if (m_stringList.size() != oldCount)
        emit countChanged();
}

int QStringListProperty::count() const
{
    return m_stringList.size();
}

QString QStringListProperty::getString(int index) const
{
    return m_stringList.value(index);
}

void QStringListProperty::setString(int index, const QString& string)
{
    if (index < 0 || index >= m_stringList.size())
        return;
    // Edits a copy, because setStringList compares with m_stringList and would take an edit made
    // in place for no change.
    QStringList copy = m_stringList;
    copy[index] = string;
    setStringList(copy);
}
