#pragma once

// A list model whose rows are maps of texts, one role per map key.

#include <QAbstractListModel>
#include <QList>
#include <QMap>
#include <QString>
#include <QVector>

class MapListModel : public QAbstractListModel {
    Q_OBJECT
public:
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool insertRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    QHash<int, QByteArray> roleNames() const override;
    void clear();

protected:
    // Roles are numbered from Qt::UserRole + 1 in the order of the keys.
    MapListModel(const QVector<QByteArray>& keys, QObject* parent);

private:
    const QByteArray* keyOf(int role) const;
    bool validRow(const QModelIndex& index) const;

    QVector<QByteArray> fKeys;
    QList<QMap<QString, QString>> fRows;
};

// The releases offered for the selected device or component.
class FirmwareUpdatesModel : public MapListModel {
    Q_OBJECT
public:
    explicit FirmwareUpdatesModel(QObject* parent = nullptr);
};

class DeviceListModel : public MapListModel {
    Q_OBJECT
public:
    explicit DeviceListModel(QObject* parent = nullptr);
};
