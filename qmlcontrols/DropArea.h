#pragma once

#include <QQuickItem>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

class QDropEvent;
class QMimeData;

// An invisible item that takes platform drops. It hands QML the formats,
// their texts and the URLs of a drag (dropped folders expanded into their
// files), asks QML's "validate" whether to take it, and reports by signals.
class DropArea : public QQuickItem
{
    Q_OBJECT

public:
    explicit DropArea(QQuickItem* parent = nullptr);

    Q_INVOKABLE bool containsOnlyFileTypes(const QStringList& urlList,
                                           const QStringList& supportedFileTypes) const;

    static QRegularExpression getRegExpFromFileTypesFilter(const QStringList& fileTypes);
    static void workaroundYosemiteUrls(QList<QUrl>& urls);
    static QList<QUrl> getAllFileNamesFromUrls(const QList<QUrl>& urls);
    // The formats of a drag and their contents as text (UTF-8, cut at a zero byte).
    static void readMimeData(const QMimeData* mime, QStringList& types, QStringList& texts);

signals:
    void dragEnter(const QStringList& mimeTypes, const QStringList& mimeData,
                   const QStringList& urls, Qt::DropAction dropAction);
    void dragMove(const QStringList& mimeTypes, const QStringList& mimeData,
                  const QStringList& urls, Qt::DropAction dropAction);
    void dragLeave();
    void drop(const QStringList& mimeTypes, const QStringList& mimeData,
              const QStringList& urls, int x, int y, Qt::DropAction dropAction);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    struct DragInfo
    {
        QStringList mimeTypes;
        QStringList mimeTexts;
        QStringList urls;
    };
    static DragInfo gather(const QMimeData* mime);
    // The drag's information, gathered once on entry: moves come many times
    // a second, and a dropped folder tree can be large.
    const DragInfo& gatherOnce(const QMimeData* mime);

    DragInfo m_current;
    const QMimeData* m_currentMime = nullptr;
    static Qt::DropAction chooseDropAction(const QDropEvent* event);
};
