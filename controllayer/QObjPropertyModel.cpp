/*
 * Turns the texts of a bound property into list rows. The rows are read from the property through
 * texts() whenever they are asked for, while m_lastTexts serves only to tell whether they have
 * changed. Binding, a change signal and the property's deletion all lead to onChanged, which
 * resets the model if the texts differ.
 */
#include "QObjPropertyModel.h"

#include "QIntProperty.h"
#include "QStringListProperty.h"

QObjPropertyModel::QObjPropertyModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

QObjPropertyModel::~QObjPropertyModel() = default;

QObjProperty* QObjPropertyModel::property() const
{
    return m_property.data();
}

void QObjPropertyModel::setProperty(QObjProperty* property)
{
    if (property == m_property.data())
        return;
    // Drops all connections from the old property to this model, so its later changes no longer
    // arrive here.
    if (m_property)
        disconnect(m_property.data(), nullptr, this, nullptr);
    if (property) {
        connect(property, &QObjProperty::changed, this, &QObjPropertyModel::onChanged);
        // The rows of an integer property are its display strings, which change
        // without a value change.
        if (auto* intProperty = qobject_cast<QIntProperty*>(property))
            connect(intProperty, &QIntProperty::displayStringsChanged, this, &QObjPropertyModel::onChanged);
        // A property deleted while bound unbinds itself instead of dangling.
        connect(property, &QObject::destroyed, this, &QObjPropertyModel::onPropertyDestroyed);
    }
    m_property = property;
    emit propertyChanged();
    // The method is looked up by name at run time, so onChanged has to stay a slot. Several
    // bindings before the event loop runs queue several calls, and a call that finds the same
    // texts resets nothing.
    QMetaObject::invokeMethod(this, "onChanged", Qt::QueuedConnection);
}

void QObjPropertyModel::onPropertyDestroyed()
{
    // With the pointer cleared first, texts() is empty and onChanged resets away the rows that
    // were shown.
    m_property.clear();
    emit propertyChanged();
    onChanged();
}

QStringList QObjPropertyModel::texts() const
{
    if (auto* list = qobject_cast<QStringListProperty*>(m_property.data()))
        return list->stringList();
    if (auto* integer = qobject_cast<QIntProperty*>(m_property.data()))
        return integer->displayStrings();
    return QStringList();
}

int QObjPropertyModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : texts().size();
}

QVariant QObjPropertyModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.column() != 0)
        return QVariant();
    const QStringList rows = texts();
    if (index.row() < 0 || index.row() >= rows.size())
        return QVariant();
    return rows.at(index.row());
}

QVariant QObjPropertyModel::headerData(int, Qt::Orientation, int) const
{
    return QVariant();
}

QVariantMap QObjPropertyModel::get(int row) const
{
    return {{QString::fromUtf8(roleNames().value(Qt::DisplayRole)), texts().value(row)}};
}

void QObjPropertyModel::onChanged()
{
    const QStringList rows = texts();
    // A value change of an integer property also arrives here but leaves its display strings
    // alone, so no reset is sent to the views.
    if (rows != m_lastTexts)
        resetModel();
    m_lastTexts = rows;
}

void QObjPropertyModel::resetModel()
{
    beginResetModel();
    endResetModel();
}
