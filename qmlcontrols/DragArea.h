/*
 * Declares a Qt Quick item that holds a drag's settings as QML properties and hands them to a
 * replaceable handler. The setters do nothing when the value is unchanged, so bindings do not set
 * off needless signals. Own and filtered child events lead to the same private start check.
 */
#pragma once

#include <QPoint>
#include <QPointer>
#include <QQuickItem>
#include <QStringList>

class DragHandler;
class QMouseEvent;

// An invisible item that watches the pointer over itself and its children
// and starts a drag through its handler once the press has moved far enough.
class DragArea : public QQuickItem
{
    Q_OBJECT
    Q_PROPERTY(DragHandler* dragHandler READ dragHandler WRITE setDragHandler NOTIFY dragHandlerChanged)
    Q_PROPERTY(QStringList mimeTypes READ mimeTypes WRITE setMimeTypes NOTIFY mimeTypesChanged)
    Q_PROPERTY(QStringList mimeData READ mimeData WRITE setMimeData NOTIFY mimeDataChanged)
    Q_PROPERTY(bool dragEnabled READ dragEnabled WRITE setDragEnabled NOTIFY dragEnabledChanged)

public:
    explicit DragArea(QQuickItem* parent = nullptr);
    ~DragArea() override;

    DragHandler* dragHandler() const { return m_dragHandler; }
    void setDragHandler(DragHandler* handler);
    QStringList mimeTypes() const { return m_mimeTypes; }
    void setMimeTypes(const QStringList& types);
    QStringList mimeData() const { return m_mimeTexts; }
    void setMimeData(const QStringList& texts);
    bool dragEnabled() const { return m_dragEnabled; }
    void setDragEnabled(bool enabled);
    int startDragDelay() const { return m_startDragDelay; }
    void setStartDragDelay(int delay);
    bool isDragging() const { return m_dragging; }

signals:
    void dragHandlerChanged();
    void mimeTypesChanged();
    void mimeDataChanged();
    void dragEnabledChanged();
    void startDragDelayChanged();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool childMouseEventFilter(QQuickItem* item, QEvent* event) override;

private slots:
    void startDrag();

private:
    void startDragIfFarEnough(const QPoint& pos);

    // Becomes null by itself if the handler is destroyed elsewhere, so it is tested before use;
    // the destructor deletes a handler still set.
    QPointer<DragHandler> m_dragHandler;
    QStringList m_mimeTypes;
    QStringList m_mimeTexts;
    bool m_dragEnabled = true;
    int m_startDragDelay = 400;
    // Relative to whichever item took the press, this one or a child.
    QPoint m_pressPos;
    // Stays true after startDrag only if the handler reports a running drag; a left release clears
    // it.
    bool m_dragging = false;
};
