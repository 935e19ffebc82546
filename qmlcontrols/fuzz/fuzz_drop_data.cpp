// What another application drags onto a drop area: any formats, any bytes,
// any URL list. The drop area reads it into texts and URLs and filters the
// URLs by file type.
#include "DropArea.h"

#include <QMimeData>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    // Up to the first newline: a format name; the rest: its data. The whole
    // input is also offered as the drag's URL list.
    const int split = bytes.indexOf('\n');
    const QString format = QString::fromUtf8(split < 0 ? bytes : bytes.left(split));
    QMimeData mime;
    if (!format.isEmpty())
        mime.setData(format, split < 0 ? QByteArray() : bytes.mid(split + 1));
    mime.setData(QStringLiteral("text/uri-list"), bytes);

    QStringList types;
    QStringList texts;
    DropArea::readMimeData(&mime, types, texts);

    QList<QUrl> urls = mime.urls();
    DropArea::workaroundYosemiteUrls(urls);
    // Folders are walked only for the drag's real files, not for names made up here.
    QList<QUrl> remote;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile())
            remote.append(url);
    }
    QStringList urlTexts;
    for (const QUrl& url : DropArea::getAllFileNamesFromUrls(remote))
        urlTexts.append(url.toString());

    // The filter's types are the program's own; the URLs are the drag's.
    DropArea area;
    area.containsOnlyFileTypes(urlTexts, {QStringLiteral("*.qnf"), QStringLiteral("*.wuf")});
    return 0;
}
