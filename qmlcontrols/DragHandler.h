#pragma once

#include <QImage>
#include <QMutex>
#include <QPixmap>
#include <QPointer>
#include <QStringList>
#include <QtQuick/private/qquickshadereffectsource_p.h>

class QMimeData;

// Renders its delegate into the drag image (as a shader effect source does)
// and runs the platform drag with the mime data and URLs the QML side gives.
class DragHandler : public QQuickShaderEffectSource
{
    Q_OBJECT
    Q_PROPERTY(QQuickItem* delegate READ delegate WRITE setDelegate)
    Q_PROPERTY(QStringList mimeTypes READ mimeTypes WRITE setMimeTypes)
    Q_PROPERTY(QStringList mimeData READ mimeData WRITE setMimeData)

public:
    explicit DragHandler(QQuickItem* parent = nullptr);

    QQuickItem* delegate() const { return m_delegate; }
    void setDelegate(QQuickItem* delegate);
    QStringList mimeTypes() const { return m_mimeTypes; }
    void setMimeTypes(const QStringList& types) { m_mimeTypes = types; }
    QStringList mimeData() const { return m_mimeTexts; }
    void setMimeData(const QStringList& texts) { m_mimeTexts = texts; }

    void executeDrag();
    bool isDragging() const { return m_dragging; }
    // The image of the last drag, on the GUI thread.
    QPixmap dragImage() const { return m_dragPixmap; }

    // What the drag carries: one format per mime type, with the text of the
    // same index (an empty text where the texts run short), and the URLs.
    static QMimeData* createMimeData(const QStringList& types, const QStringList& texts,
                                     const QVariant& urls);
    // The layer's read-back at the delegate's size, right side up.
    static QImage dragImageFromLayer(const QImage& layerImage, const QSizeF& delegateSize);

signals:
    void dragStarted();
    void dragFinished(bool ignore);
    void delegateUpdated();

protected:
    QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data) override;

private slots:
    void startDragEvent();

private:
    QPointer<QQuickItem> m_delegate;
    QStringList m_mimeTypes;
    QStringList m_mimeTexts;
    bool m_dragging = false;
    QPixmap m_dragPixmap;

    // Written on the render thread, read on the GUI thread.
    mutable QMutex m_imageLock;
    bool m_grabPending = false;
    QSizeF m_grabSize;
    QImage m_dragImage;
};
