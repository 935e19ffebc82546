#pragma once

#include <QPointer>
#include <QQuickItem>

// Notices presses anywhere in its window outside its own geometry, and can
// swallow them (and wheel turns outside it) before any item sees them.
class InverseMouseArea : public QQuickItem
{
    Q_OBJECT
    Q_PROPERTY(bool accept READ accept WRITE setAccept NOTIFY acceptChanged)

public:
    explicit InverseMouseArea(QQuickItem* parent = nullptr);
    ~InverseMouseArea() override;

public slots:
    bool accept() const { return m_accept; }
    void setAccept(bool isAccept);

signals:
    void acceptChanged();
    void clicked();

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool isOutside(const QPointF& windowPos) const;

    bool m_accept = false;
    // Every window the filter went on; a window may die before the item.
    QList<QPointer<QQuickWindow>> m_filteredWindows;
};
