/*
 * Declares a property holding a list of strings, where writing the whole list and writing one
 * entry both go through setStringList, and the undo command for such a write.
 */
#pragma once

#include "QObjProperty.h"

#include <QStringList>

class NormalizationAlgorithmFactory;

class QStringListProperty : public QObjProperty
{
    Q_OBJECT
    Q_PROPERTY(QStringList stringList READ stringList WRITE setStringList NOTIFY stringListChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit QStringListProperty(QObject* parent = nullptr);
    QStringListProperty(const QString& name, const QStringList& stringList, NormalizationAlgorithmFactory* factory,
                        QUndoStack* undoStack, QObject* parent);

    QStringList stringList() const;
    void setStringList(const QStringList& stringList);
    // Stores and signals without an equality check or an undo step, so ordinary callers use
    // setStringList. It is public because the command below names it as a template argument.
    void setStringListPrivate(const QStringList& stringList);
    int count() const;

    // The entry at index, or the empty text outside the list.
    QString getString(int index) const;
    // Replaces one entry through setStringList; an index outside the list changes nothing.
    void setString(int index, const QString& string);

signals:
    void stringListChanged();
    void countChanged();

private:
    QStringList m_stringList;
};

// Gets the whole old and new list even when a single entry differs.
class QStringListPropertySetStringListCommand : public QObjPropertyValueCommand<QStringListProperty, QStringList, &QStringListProperty::setStringListPrivate>
{
public:
    using QObjPropertyValueCommand::QObjPropertyValueCommand;
};
