/*
 * Filters the events of the window the item is shown in and maps each press or wheel position into
 * the item's own coordinates. A press outside emits clicked, while a wheel turn outside emits
 * nothing; accept decides whether either is swallowed. Events inside the item, or while it is
 * disabled or hidden, go on as usual.
 */
#include "InverseMouseArea.h"

#include <QMouseEvent>
#include <QQuickWindow>
#include <QWheelEvent>

InverseMouseArea::InverseMouseArea(QQuickItem* parent)
    : QQuickItem(parent)
{
}

InverseMouseArea::~InverseMouseArea()
{
    // The pointers turn null when a window dies first, so only living windows are touched.
    for (const QPointer<QQuickWindow>& w : qAsConst(m_filteredWindows)) {
        if (w)
            w->removeEventFilter(this);
    }
}

void InverseMouseArea::setAccept(bool isAccept)
{
    if (m_accept == isAccept)
        return;
    m_accept = isAccept;
    emit acceptChanged();
}

void InverseMouseArea::itemChange(ItemChange change, const ItemChangeData& value)
{
    // The window is null when the item leaves a scene. Returning to a known window installs the
    // filter again, which Qt does not duplicate, so the list needs one entry per window.
    if (change == ItemSceneChange && value.window) {
        value.window->installEventFilter(this);
        if (!m_filteredWindows.contains(value.window))
            m_filteredWindows.append(value.window);
    }
    QQuickItem::itemChange(change, value);
}

bool InverseMouseArea::isOutside(const QPointF& windowPos) const
{
    return !contains(mapFromScene(windowPos));
}

bool InverseMouseArea::eventFilter(QObject* watched, QEvent* event)
{
    // Only the window the item is shown in counts; an earlier window keeps the
    // filter but its events are not ours.
    if (watched != window() || !isEnabled() || !isVisible())
        return QQuickItem::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::Wheel: {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        if (isOutside(wheel->position()))
            return m_accept;
        break;
    }
    case QEvent::MouseButtonPress: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (isOutside(mouse->windowPos())) {
            // A handler may delete this item (a drop-down list closing itself).
            const bool consume = m_accept;
            emit clicked();
            return consume;
        }
        break;
    }
    default:
        break;
    }
    return QQuickItem::eventFilter(watched, event);
}
