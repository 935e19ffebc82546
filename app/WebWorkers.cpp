#include "WebWorkers.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <QDir>
#include <QFileInfo>
#include <QMetaType>
#include <QSaveFile>

#include "KvWeb.h"
#include "NrBuffer.h"
#include "NrVariant.h"

namespace {

NrString utf8(const QString& text)
{
    return NrString(text.toUtf8().constData());
}

QString fromNr(const NrString& text)
{
    return QString::fromUtf8(text.getChars(), static_cast<int>(text.getByteLength()));
}

// The release as texts, one entry per member.
QMap<QString, QString> recordOf(const NrVariant& release)
{
    QMap<QString, QString> record;
    const NrVariantDictionary* members = release.getDictionary();
    if (!members)
        return record;
    for (auto* n = members->First(); n; n = members->Next(n))
        record.insert(fromNr(n->key.toString(false)), fromNr(n->value.toString(false)));
    return record;
}

} // namespace

namespace {
std::atomic<int> gRunning{0};
}

void WorkerLaunch::track(QThread* thread)
{
    ++gRunning;
    // Runs on the ending thread itself, so the count drops even while the GUI
    // thread is busy.
    QObject::connect(thread, &QThread::finished, thread, [] { --gRunning; }, Qt::DirectConnection);
}

bool WorkerLaunch::waitForAll(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (gRunning.load() > 0 && timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    // The threads' own deleteLater calls wait for the GUI loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return gRunning.load() == 0;
}

bool DownloadTarget::writeIfWanted(const std::function<void()>& write)
{
    std::lock_guard<std::mutex> hold(fLock);
    if (fGivenUp)
        return false;
    write();
    return true;
}

void DownloadTarget::giveUp()
{
    std::lock_guard<std::mutex> hold(fLock);
    fGivenUp = true;
}

void registerWorkerTypes()
{
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<uint64_t>("uint64_t");
    qRegisterMetaType<QMap<QString, QString>>("QMap<QString,QString>");
}

void LoginWorker::login(QString username, QString password)
{
    emit started();
    const KvWeb::Ref web = KvWeb::sharedInstance();
    bool ok = web && web->login(utf8(username), utf8(password));
    if (!ok)
        emit error(fromNr(KvWeb::lastErrorString()));
    emit finished(ok);
}

void FetchUpdatesWorker::fetchUpdates(uint32_t productType, uint32_t productId)
{
    emit started();
    const KvWeb::Ref web = KvWeb::sharedInstance();
    NrVariant releases;
    bool ok = web && web->getUpdates(productType, productId, NrString("en"), releases);
    if (!ok)
        emit error(fromNr(KvWeb::lastErrorString()));
    const NrVariant& list = releases;
    if (list.getArray())
        for (unsigned i = 0; i < list.getCount(); ++i)
            if (list[i].getDictionary())
                emit updateInfo(recordOf(list[i]));
    emit finished(ok);
}

void DownloadFirmwareWorker::download(uint64_t id, QString fileName)
{
    emit started();
    const KvWeb::Ref web = KvWeb::sharedInstance();
    NrBuffer image;
    bool ok = web && web->getFWUpdateImageForRelease(id, image);
    if (ok) {
        // The archive appears under its name only when it is whole: a failed
        // write leaves the previous file, never a part.
        bool written = false;
        auto write = [&] {
            QSaveFile file(fileName);
            written = file.open(QIODevice::WriteOnly)
                && file.write(reinterpret_cast<const char*>(image.data()), qint64(image.size()))
                    == qint64(image.size())
                && file.commit();
        };
        // A download given up (the program closing) leaves no file behind.
        const bool wanted = fTarget ? fTarget->writeIfWanted(write) : (write(), true);
        ok = wanted && written;
        if (wanted && !written)
            emit error(QCoreApplication::translate("DownloadFirmwareWorker", "Can't write to *imgar file"));
    } else {
        emit error(fromNr(KvWeb::lastErrorString()));
    }
    emit finished(ok);
}
