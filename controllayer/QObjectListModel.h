#pragma once

#include <QAbstractListModel>
#include <QList>

// A list of objects that the model owns, each offered as the role "object".
class QObjectListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Roles
    {
        ObjectRole = Qt::UserRole + 1
    };

    explicit QObjectListModel(const QList<QObject*>& objects = QList<QObject*>(), QObject* parent = nullptr);
    ~QObjectListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The object at index; null for an index outside the list.
    Q_INVOKABLE QObject* get(int index) const;

    void append(QObject* object);
    // A row outside 0..count is taken as the nearest end.
    void insert(int row, QObject* object);
    // Deletes the object at once; a row outside the list changes nothing.
    void removeAt(int row);
    void clear();
    QList<QObject*> objects() const;

private:
    void adopt(QObject* object);
    void onObjectDestroyed(QObject* object);

    QList<QObject*> m_objects;
};
