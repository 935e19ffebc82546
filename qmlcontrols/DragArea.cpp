/*
 * Turns a left press and the moves after it into a drag run by the handler. Events arrive by two
 * routes, the item's own mouse events and the filter over its children, and both use the same
 * press point and dragging flag. The mime lists are kept here and passed on to the handler when
 * they change or when the handler is replaced.
 */
#include "DragArea.h"

#include "DragHandler.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>

DragArea::DragArea(QQuickItem* parent)
    : QQuickItem(parent)
{
    setAcceptedMouseButtons(Qt::AllButtons);
    // Without this Qt would not call childMouseEventFilter, and presses on children would go
    // unseen.
    setFiltersChildMouseEvents(true);
}

DragArea::~DragArea()
{
    delete m_dragHandler;
}

void DragArea::setDragHandler(DragHandler* handler)
{
    if (m_dragHandler == handler)
        return;
    m_dragHandler = handler;
    if (handler) {
        // The new handler gets the lists already held, so it does not matter whether QML sets them
        // before or after the handler.
        handler->setParentItem(this);
        handler->setMimeTypes(m_mimeTypes);
        handler->setMimeData(m_mimeTexts);
    }
    emit dragHandlerChanged();
}

void DragArea::setMimeTypes(const QStringList& types)
{
    if (m_mimeTypes == types)
        return;
    m_mimeTypes = types;
    emit mimeTypesChanged();
    if (m_dragHandler)
        m_dragHandler->setMimeTypes(types);
}

void DragArea::setMimeData(const QStringList& texts)
{
    if (m_mimeTexts == texts)
        return;
    m_mimeTexts = texts;
    emit mimeDataChanged();
    if (m_dragHandler)
        m_dragHandler->setMimeData(texts);
}

void DragArea::setDragEnabled(bool enabled)
{
    if (m_dragEnabled == enabled)
        return;
    m_dragEnabled = enabled;
    emit dragEnabledChanged();
}

void DragArea::setStartDragDelay(int delay)
{
    if (m_startDragDelay == delay)
        return;
    m_startDragDelay = delay;
    emit startDragDelayChanged();
}

void DragArea::startDrag()
{
    if (m_dragging || !m_dragEnabled || !m_dragHandler)
        return;
    // Raised before the drag runs, so that moves delivered during executeDrag do not start a
    // second one.
    m_dragging = true;
    m_dragHandler->update();
    // The handler may be destroyed while this runs, which is why the pointer is tested again
    // afterwards.
    m_dragHandler->executeDrag();
    // A handler that could not start (no delegate) leaves the children's
    // releases alone.
    m_dragging = m_dragHandler && m_dragHandler->isDragging();
}

void DragArea::startDragIfFarEnough(const QPoint& pos)
{
    // Horizontal and vertical travel are added: from (10,10) to (16,15) is 6 + 5 = 11, enough for
    // a start distance of 10.
    const int distance = (m_pressPos - pos).manhattanLength();
    if (distance >= QGuiApplication::styleHints()->startDragDistance())
        startDrag();
}

void DragArea::mousePressEvent(QMouseEvent* event)
{
    // Compares the whole set of held buttons, so a left press with another button down does not
    // count.
    if (!m_dragEnabled || event->buttons() != Qt::LeftButton)
        return;
    m_pressPos = event->localPos().toPoint();
    QQuickItem::mousePressEvent(event);
    // Must come after the base call, which ignores the event; an ignored press would bring no
    // moves or release here.
    event->accept();
}

void DragArea::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_dragEnabled)
        return;
    QQuickItem::mouseMoveEvent(event);
    if (event->buttons() == Qt::LeftButton)
        startDragIfFarEnough(event->localPos().toPoint());
}

void DragArea::mouseReleaseEvent(QMouseEvent* event)
{
    if (!m_dragEnabled || event->button() != Qt::LeftButton)
        return;
    m_dragging = false;
    QQuickItem::mouseReleaseEvent(event);
}

bool DragArea::childMouseEventFilter(QQuickItem* item, QEvent* event)
{
    if (!m_dragEnabled)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonRelease: {
        if (!m_dragging)
            return false;
        // Ends the drag and swallows a release inside the child, so the child does not take it for
        // a click. A release outside is passed on.
        m_dragging = false;
        const auto* mouse = static_cast<QMouseEvent*>(event);
        return item->contains(mouse->localPos());
    }
    case QEvent::MouseMove: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->buttons() == Qt::LeftButton)
            startDragIfFarEnough(mouse->localPos().toPoint());
        return false;
    }
    case QEvent::MouseButtonPress: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // In the child's own coordinates, as are the moves filtered for that child, so their
        // difference is a true distance.
        if (mouse->buttons() == Qt::LeftButton && mouse->isAccepted())
            m_pressPos = mouse->localPos().toPoint();
        return false;
    }
    default:
        return QQuickItem::childMouseEventFilter(item, event);
    }
}
