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

// The client's text for the call that just failed on this thread; one of its
// own when the client holds none, so the window never shows a bare prefix.
QString failureText(const char* context)
{
    const QString text = fromNr(KvWeb::lastErrorString());
    if (!text.isEmpty())
        return text;
    return QCoreApplication::translate(context, "The web service call failed without giving a reason");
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
        emit error(failureText("LoginWorker"));
    emit finished(ok);
}

void FetchUpdatesWorker::fetchUpdates(uint32_t productType, uint32_t productId)
{
    emit started();
    const KvWeb::Ref web = KvWeb::sharedInstance();
    NrVariant releases;
    bool ok = web && web->getUpdates(productType, productId, NrString("en"), releases);
    if (!ok)
        emit error(failureText("FetchUpdatesWorker"));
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
        QString reason;
        auto write = [&] {
            QSaveFile file(fileName);
            written = file.open(QIODevice::WriteOnly);
            // A short write is tried again for the rest, so that a disk that
            // filled up fails with the system's reason.
            const char* bytes = reinterpret_cast<const char*>(image.data());
            const qint64 size = qint64(image.size());
            qint64 done = 0;
            while (written && done < size) {
                const qint64 n = file.write(bytes + done, size - done);
                written = n > 0;
                done += written ? n : 0;
            }
            written = written && file.commit();
            if (!written && file.error() != QFileDevice::NoError)
                reason = file.errorString();
        };
        // A download given up (the program closing) leaves no file behind.
        const bool wanted = fTarget ? fTarget->writeIfWanted(write) : (write(), true);
        ok = wanted && written;
        if (wanted && !written) {
            // The system's reason, such as a full disk, in its own words.
            if (reason.isEmpty())
                reason = QCoreApplication::translate("DownloadFirmwareWorker",
                                                     "the disk may be full or the folder not writable");
            emit error(QCoreApplication::translate("DownloadFirmwareWorker",
                                                   "Can't save the downloaded firmware archive %1: %2")
                           .arg(QDir::toNativeSeparators(fileName), reason));
        }
    } else {
        emit error(failureText("DownloadFirmwareWorker"));
    }
    emit finished(ok);
}
