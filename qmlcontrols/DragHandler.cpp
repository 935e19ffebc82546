#include "DragHandler.h"

#include <QDrag>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>
#include <QtQuick/private/qsgadaptationlayer_p.h>

DragHandler::DragHandler(QQuickItem* parent)
    : QQuickShaderEffectSource(parent)
{
    setAntialiasing(true);
    setFlag(ItemHasContents, true);
    connect(this, &DragHandler::delegateUpdated, this, &DragHandler::startDragEvent,
            Qt::QueuedConnection);
}

void DragHandler::setDelegate(QQuickItem* delegate)
{
    m_delegate = delegate;
    setSourceItem(delegate);
}

void DragHandler::executeDrag()
{
    if (m_dragging)
        return;
    // The drag image is the delegate's picture: without one there is nothing
    // to show, and no render would ever answer the grab.
    if (!m_delegate || !window()) {
        qWarning("DragHandler: no drag without a delegate in a window");
        return;
    }
    m_dragging = true;
    emit dragStarted();
    {
        QMutexLocker lock(&m_imageLock);
        // The size is read here, on the GUI thread, so the render thread never
        // touches the delegate item.
        m_grabSize = QSizeF(m_delegate->width(), m_delegate->height());
        m_grabPending = true;
    }
    update();
}

QImage DragHandler::dragImageFromLayer(const QImage& layerImage, const QSizeF& delegateSize)
{
    const int width = int(delegateSize.width());
    const int height = int(delegateSize.height());
    if (layerImage.isNull() || width <= 0 || height <= 0)
        return QImage();
    // The layer is stored bottom up for the GPU; the drag image is not.
    return layerImage.scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation)
        .mirrored(false, true);
}

QSGNode* DragHandler::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data)
{
    QSGNode* node = QQuickShaderEffectSource::updatePaintNode(oldNode, data);

    QMutexLocker lock(&m_imageLock);
    if (!m_grabPending)
        return node;
    QSGTextureProvider* provider = textureProvider();
    auto* layer = provider ? qobject_cast<QSGLayer*>(provider->texture()) : nullptr;
    QImage image;
    if (layer) {
        layer->updateTexture();
        image = dragImageFromLayer(layer->toImage(), m_grabSize);
    }
    // A QPixmap may only be made on the GUI thread: keep the image for it.
    m_dragImage = image;
    m_grabPending = false;
    // Announced on the GUI thread: QML handlers of the signal must not run
    // on the render thread.
    QMetaObject::invokeMethod(this, [this] { emit delegateUpdated(); }, Qt::QueuedConnection);
    return node;
}

QMimeData* DragHandler::createMimeData(const QStringList& types, const QStringList& texts,
                                       const QVariant& urls)
{
    auto* mime = new QMimeData;
    for (int i = 0; i < types.size(); ++i)
        mime->setData(types.at(i), i < texts.size() ? texts.at(i).toUtf8() : QByteArray());
    if (urls.isValid()) {
        QList<QUrl> list;
        for (const QString& text : urls.toStringList())
            list.append(QUrl(text, QUrl::TolerantMode));
        mime->setUrls(list);
    }
    return mime;
}

void DragHandler::startDragEvent()
{
    QVariant urls;
    const bool called = QMetaObject::invokeMethod(this, "beforeDragStarted",
                                                  Q_RETURN_ARG(QVariant, urls));
    if (!called)
        urls = QVariant();

    {
        QMutexLocker lock(&m_imageLock);
        m_dragPixmap = QPixmap::fromImage(m_dragImage);
    }

    auto* drag = new QDrag(this);
    drag->setMimeData(createMimeData(m_mimeTypes, m_mimeTexts, urls));
    if (!m_dragPixmap.isNull()) {
        drag->setPixmap(m_dragPixmap);
        drag->setHotSpot(QPoint(m_dragPixmap.width() / 2, m_dragPixmap.height() / 2));
    }
    const Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
    drag->deleteLater();
    emit dragFinished(action == Qt::IgnoreAction);
    m_dragging = false;
}
