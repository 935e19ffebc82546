/*
 * Turns a platform drag into lists of formats, texts and URL strings, and passes them to QML. Each
 * drag handler gets its lists through gatherOnce, which calls gather when the mime data pointer
 * differs from the remembered one and otherwise returns the stored result. Entering clears that
 * pointer before gathering and asks QML's validate for a verdict. Moves reuse the stored result,
 * while leaving and dropping clear the pointer again, so it is not kept beyond its drag.
 */
#include "DropArea.h"

#include <QDir>
#include <QDirIterator>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QSet>

namespace {

// Appends the files below dirPath to result, depth first and in no particular order. The visited
// set holds canonical paths, so a link inside /a/b that points back to /a is recognised as /a and
// skipped.
void getAllFileNamesFromDir(const QString& dirPath, QList<QUrl>& result, QSet<QString>& visited)
{
    // A link back to an ancestor would walk for ever: each real folder once.
    const QString canonical = QFileInfo(dirPath).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, so such a folder adds nothing.
    if (canonical.isEmpty() || visited.contains(canonical))
        return;
    visited.insert(canonical);

    QDir dir(dirPath);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        // isDir follows symbolic links, so a linked folder is walked too, and the visited check
        // has to stop cycles.
        if (entry.isDir())
            getAllFileNamesFromDir(entry.absoluteFilePath(), result, visited);
        else
            result.append(QUrl::fromLocalFile(entry.absoluteFilePath()));
    }
}

} // namespace

DropArea::DropArea(QQuickItem* parent)
    : QQuickItem(parent)
{
    setFlag(ItemAcceptsDrops, true);
}

QRegularExpression DropArea::getRegExpFromFileTypesFilter(const QStringList& fileTypes)
{
    QString pattern;
    if (fileTypes.isEmpty()) {
        pattern = QStringLiteral(".*");
    } else {
        QStringList parts;
        for (QString type : fileTypes) {
            // Dots must be escaped before stars are expanded: "*.qnf" becomes "*\.qnf" and then
            // ".*\.qnf". The other way round, the dot brought in by ".*" would be escaped as well.
            type.replace(QLatin1String("."), QLatin1String("\\."));
            type.replace(QLatin1String("*"), QLatin1String(".*"));
            parts.append(type);
        }
        pattern = QLatin1Char('(') + parts.join(QLatin1Char('|')) + QLatin1String(")?$");
    }
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern),
                              QRegularExpression::CaseInsensitiveOption);
}

bool DropArea::containsOnlyFileTypes(const QStringList& urlList,
                                     const QStringList& supportedFileTypes) const
{
    const QRegularExpression re = getRegExpFromFileTypesFilter(supportedFileTypes);
    for (const QString& url : urlList) {
        if (!re.match(url).hasMatch())
            return false;
    }
    return true;
}

void DropArea::workaroundYosemiteUrls(QList<QUrl>& urls)
{
    for (QUrl& url : urls) {
        const bool fileReference = url.host(QUrl::FullyDecoded).isEmpty()
            && url.path(QUrl::FullyDecoded).startsWith(QLatin1String("/.file/id="));
        if (!fileReference)
            continue;
        // This platform has no file references: the local file is the path.
        QString path = url.toLocalFile();
        // The prefix below already ends in the root slash, so the path's own one is dropped.
        if (path.startsWith(QLatin1Char('/')))
            path.remove(0, 1);
        url = QUrl(QLatin1String("file:///") + path);
    }
}

QList<QUrl> DropArea::getAllFileNamesFromUrls(const QList<QUrl>& urls)
{
    QList<QUrl> result;
    for (const QUrl& url : urls) {
        const QString path = url.toLocalFile();
        // toLocalFile is empty for a URL that is not a local file, so web addresses are kept
        // unchanged, as are plain files. A folder is replaced by its files, and an empty one
        // vanishes.
        if (!path.isEmpty() && QFileInfo(path).isDir()) {
            // A fresh set for each dropped URL: folders that overlap each list their shared files.
            QSet<QString> visited;
            getAllFileNamesFromDir(path, result, visited);
        } else {
            result.append(url);
        }
    }
    return result;
}

void DropArea::readMimeData(const QMimeData* mime, QStringList& types, QStringList& texts)
{
    for (const QString& format : mime->formats()) {
        types.append(format);
        QByteArray data = mime->data(format);
        const int zero = data.indexOf('\0');
        if (zero >= 0)
            data.truncate(zero);
        texts.append(QString::fromUtf8(data));
    }
}

DropArea::DragInfo DropArea::gather(const QMimeData* mime)
{
    DragInfo info;
    if (!mime)
        return info;
    readMimeData(mime, info.mimeTypes, info.mimeTexts);
    if (mime->hasUrls()) {
        QList<QUrl> urls = mime->urls();
        workaroundYosemiteUrls(urls);
        for (const QUrl& url : getAllFileNamesFromUrls(urls))
            info.urls.append(url.toString());
    }
    return info;
}

const DropArea::DragInfo& DropArea::gatherOnce(const QMimeData* mime)
{
    // Null mime data is gathered anew each time, which yields empty lists.
    if (mime != m_currentMime || !mime) {
        m_current = gather(mime);
        m_currentMime = mime;
    }
    return m_current;
}

Qt::DropAction DropArea::chooseDropAction(const QDropEvent* event)
{
    // source() is null when the drag comes from another application; that is a copy. Inside the
    // program a drag moves unless Control is held.
    if (!event->source())
        return Qt::CopyAction;
    return (event->keyboardModifiers() & Qt::ControlModifier) ? Qt::CopyAction : Qt::MoveAction;
}

void DropArea::dragEnterEvent(QDragEnterEvent* event)
{
    // A new drag may reuse the address of an earlier one's mime data.
    m_currentMime = nullptr;
    const DragInfo info = gatherOnce(event->mimeData());
    QVariant result;
    const bool called = QMetaObject::invokeMethod(
        this, "validate", Q_RETURN_ARG(QVariant, result),
        Q_ARG(QVariant, QVariant(info.mimeTypes)), Q_ARG(QVariant, QVariant(info.mimeTexts)),
        Q_ARG(QVariant, QVariant(info.urls)), Q_ARG(QVariant, QVariant(int(event->dropAction()))));
    // The call fails when QML defines no matching validate, and the result is invalid when the
    // function returns nothing. Both count as a refusal.
    if (!called || !result.isValid()) {
        qWarning("Can not invoke bool DropZone::validate(mimeType, mimeData, urls, dropAction). "
                 "Check if validate function is correctly defined in QML");
        result = false;
    }
    const Qt::DropAction action = chooseDropAction(event);
    event->setDropAction(action);
    if (!result.toBool()) {
        event->ignore();
        return;
    }
    event->accept();
    emit dragEnter(info.mimeTypes, info.mimeTexts, info.urls, action);
}

void DropArea::dragMoveEvent(QDragMoveEvent* event)
{
    // Moves are accepted without asking validate again.
    const DragInfo info = gatherOnce(event->mimeData());
    const Qt::DropAction action = chooseDropAction(event);
    event->setDropAction(action);
    event->accept();
    emit dragMove(info.mimeTypes, info.mimeTexts, info.urls, action);
}

void DropArea::dragLeaveEvent(QDragLeaveEvent*)
{
    m_currentMime = nullptr;
    emit dragLeave();
}

void DropArea::dropEvent(QDropEvent* event)
{
    const DragInfo info = gatherOnce(event->mimeData());
    m_currentMime = nullptr;
    const Qt::DropAction action = chooseDropAction(event);
    event->setDropAction(action);
    // Rounded to the nearest whole pixel: (10.6, 3.2) is reported as 11, 3.
    const QPoint pos = event->posF().toPoint();
    emit drop(info.mimeTypes, info.mimeTexts, info.urls, pos.x(), pos.y(), action);
    event->accept();
}
