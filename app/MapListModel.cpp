/*
 * Stores rows as text maps and serves them to views, translating each role number into a key of
 * the map. Changes to the number of rows are wrapped in the begin and end calls that Qt requires,
 * so attached views stay in step. The derived models at the end only choose the keys.
 */
#include "MapListModel.h"

MapListModel::MapListModel(const QVector<QByteArray>& keys, QObject* parent)
    : QAbstractListModel(parent), fKeys(keys)
{
}

int MapListModel::rowCount(const QModelIndex& parent) const
{
    // A list: rows have no children of their own.
    return parent.isValid() ? 0 : fRows.count();
}

const QByteArray* MapListModel::keyOf(int role) const
{
    // Qt::UserRole is 256, so role 257 is the first key and 258 the second. Built-in roles such as
    // Qt::DisplayRole give a negative index and hence null.
    int i = role - (Qt::UserRole + 1);
    return i >= 0 && i < fKeys.size() ? &fKeys[i] : nullptr;
}

// Views pass rows of this model; anything else (a stale index from QML) is
// refused rather than read out of range.
bool MapListModel::validRow(const QModelIndex& index) const
{
    return index.isValid() && index.model() == this && index.column() == 0 && index.row() >= 0
        && index.row() < fRows.count();
}

QVariant MapListModel::data(const QModelIndex& index, int role) const
{
    const QByteArray* key = keyOf(role);
    if (!key || !validRow(index))
        return QVariant();
    // A key that was never set in a valid row gives an empty string, not an invalid QVariant.
    return fRows.at(index.row()).value(QString::fromLatin1(*key));
}

bool MapListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    const QByteArray* key = keyOf(role);
    if (!key || !validRow(index))
        return false;
    // Values are kept as text, so a number 7 is read back as "7".
    fRows[index.row()].insert(QString::fromLatin1(*key), value.toString());
    // An empty role list tells views that any role may have changed.
    emit dataChanged(index, index, {});
    return true;
}

QVariant MapListModel::headerData(int, Qt::Orientation, int) const
{
    return QVariant();
}

bool MapListModel::insertRows(int row, int count, const QModelIndex&)
{
    // A row equal to the current count is allowed and appends.
    if (row < 0 || row > fRows.count() || count < 1)
        return false;
    beginInsertRows(QModelIndex(), row, row + count - 1);
    // Inserting at the same position each time works because the new rows are all equal, empty
    // maps.
    for (int i = 0; i < count; ++i)
        fRows.insert(row, QMap<QString, QString>());
    endInsertRows();
    return true;
}

bool MapListModel::removeRows(int row, int count, const QModelIndex&)
{
    if (row < 0 || count < 1 || row + count > fRows.count())
        return false;
    beginRemoveRows(QModelIndex(), row, row + count - 1);
    // Later rows move down after each removal, so the next one to remove is again at this index.
    for (int i = 0; i < count; ++i)
        fRows.removeAt(row);
    endRemoveRows();
    return true;
}

QHash<int, QByteArray> MapListModel::roleNames() const
{
    QHash<int, QByteArray> names;
    // The inverse of keyOf; both must use the same offset, or QML names would read the wrong key.
    for (int i = 0; i < fKeys.size(); ++i)
        names.insert(Qt::UserRole + 1 + i, fKeys[i]);
    return names;
}

void MapListModel::clear()
{
    beginResetModel();
    fRows.clear();
    endResetModel();
}

// The order fixes the role numbers, here 257 to 263, so moving a key renumbers its role.
FirmwareUpdatesModel::FirmwareUpdatesModel(QObject* parent)
    : MapListModel({"description", "release_date", "version", "id", "pre_update_url", "post_update_url",
                    "fail_update_url"},
                   parent)
{
}

DeviceListModel::DeviceListModel(QObject* parent) : MapListModel({"name", "image", "firmwareVersion"}, parent) {}
