/*
 * Offers a list of QObjects to views and deletes them when they are removed or the model goes.
 * Objects enter through the constructor or insert, and both call adopt to take ownership and watch
 * for deletion elsewhere. Removal by the model cuts that watch before deleting, while a deletion
 * from outside arrives in onObjectDestroyed, which only drops the row.
 */
#include "QObjectListModel.h"

#include <QQmlEngine>

QObjectListModel::QObjectListModel(const QList<QObject*>& objects, QObject* parent)
    : QAbstractListModel(parent)
{
    // Null entries get no row, so there may be fewer rows than entries passed in. No view can be
    // attached yet, hence no row signals.
    for (QObject* object : objects) {
        if (object) {
            adopt(object);
            m_objects.append(object);
        }
    }
}

QObjectListModel::~QObjectListModel()
{
    // Our own deletes must not come back through onObjectDestroyed.
    const QList<QObject*> objects = m_objects;
    m_objects.clear();
    for (QObject* object : objects) {
        disconnect(object, nullptr, this, nullptr);
        delete object;
    }
}

void QObjectListModel::adopt(QObject* object)
{
    object->setParent(this);
    // QML must never collect an object that the model owns.
    QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    // An object deleted behind the model's back leaves the list instead of dangling.
    connect(object, &QObject::destroyed, this, &QObjectListModel::onObjectDestroyed);
}

int QObjectListModel::rowCount(const QModelIndex& parent) const
{
    // A list has no rows below its rows.
    return parent.isValid() ? 0 : m_objects.size();
}

QVariant QObjectListModel::data(const QModelIndex& index, int role) const
{
    if (role != ObjectRole || !index.isValid() || index.column() != 0 || index.row() < 0
        || index.row() >= m_objects.size())
        return QVariant();
    return QVariant::fromValue(m_objects.at(index.row()));
}

QHash<int, QByteArray> QObjectListModel::roleNames() const
{
    // Replaces Qt's default role names, so delegates see object alone.
    return {{ObjectRole, "object"}};
}

QObject* QObjectListModel::get(int index) const
{
    return m_objects.value(index, nullptr);
}

void QObjectListModel::append(QObject* object)
{
    insert(m_objects.size(), object);
}

void QObjectListModel::insert(int row, QObject* object)
{
    // An object held twice would be deleted twice by clear(), so a second insert is ignored.
    if (!object || m_objects.contains(object))
        return;
    // With three objects, row 10 becomes 3 and row -1 becomes 0.
    row = qBound(0, row, m_objects.size());
    beginInsertRows(QModelIndex(), row, row);
    adopt(object);
    m_objects.insert(row, object);
    endInsertRows();
}

void QObjectListModel::removeAt(int row)
{
    if (row < 0 || row >= m_objects.size())
        return;
    beginRemoveRows(QModelIndex(), row, row);
    // The object leaves the list before its deletion, so code run by its destructor does not find
    // it there.
    QObject* object = m_objects.takeAt(row);
    disconnect(object, nullptr, this, nullptr);
    delete object;
    endRemoveRows();
}

void QObjectListModel::clear()
{
    // An empty list would announce the rows 0 to -1, which is not a valid range.
    if (m_objects.isEmpty())
        return;
    beginRemoveRows(QModelIndex(), 0, m_objects.size() - 1);
    const QList<QObject*> objects = m_objects;
    m_objects.clear();
    for (QObject* object : objects) {
        disconnect(object, nullptr, this, nullptr);
        delete object;
    }
    endRemoveRows();
}

QList<QObject*> QObjectListModel::objects() const
{
    return m_objects;
}

void QObjectListModel::onObjectDestroyed(QObject* object)
{
    // The object is already inside QObject's destructor here, so its address is compared and
    // nothing is called on it.
    const int row = m_objects.indexOf(object);
    if (row < 0)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    m_objects.removeAt(row);
    endRemoveRows();
}
