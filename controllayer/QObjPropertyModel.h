#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

class QObjProperty;

// The texts of one property as rows with the role "display": the strings of
// a string-list property, or the display strings of an integer property.
class QObjPropertyModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(QObjProperty* prop READ property WRITE setProperty NOTIFY propertyChanged)

public:
    explicit QObjPropertyModel(QObject* parent = nullptr);
    ~QObjPropertyModel() override;

    // The bound property hides QObject's dynamic-property accessors; keep them reachable.
    using QAbstractListModel::property;
    using QAbstractListModel::setProperty;

    QObjProperty* property() const;
    // Binds a property (or none); the rows follow once control returns to the event loop.
    void setProperty(QObjProperty* property);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // {"display": text of the row}, with the empty text for a row outside the list.
    Q_INVOKABLE QVariantMap get(int row) const;

signals:
    void propertyChanged();

private slots:
    void onChanged();
    void resetModel();

private:
    QStringList texts() const;
    void onPropertyDestroyed();

    QPointer<QObjProperty> m_property;
    QStringList m_lastTexts;
};
