#pragma once

// One web-service call per launch, each on a short-lived thread of its own;
// results reach the launching controller queued, on the GUI thread.

#include <QMap>
#include <QObject>
#include <QString>
#include <QThread>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class LoginWorker : public QObject {
    Q_OBJECT
signals:
    void started();
    void error(QString errorString);
    void finished(bool success);
public slots:
    void login(QString username, QString password);
};

class FetchUpdatesWorker : public QObject {
    Q_OBJECT
signals:
    void started();
    void updateInfo(QMap<QString, QString> updateInfo);
    void finished(bool success);
    void error(QString errorString);
public slots:
    void fetchUpdates(uint32_t productType, uint32_t productId);
};

// The file a download is written to, as long as its launcher still wants
// it: once given up, no write begins, and giving up waits for one under way,
// so the launcher may remove the file right after.
class DownloadTarget {
public:
    // Runs write unless the target was given up; false then.
    bool writeIfWanted(const std::function<void()>& write);
    void giveUp();

private:
    std::mutex fLock;
    bool fGivenUp = false;
};

class DownloadFirmwareWorker : public QObject {
    Q_OBJECT
public:
    // Set before the worker is started; without one every download is written.
    void setTarget(std::shared_ptr<DownloadTarget> target) { fTarget = std::move(target); }
signals:
    void started();
    void error(QString errorString);
    void finished(bool success);
public slots:
    void download(uint64_t id, QString fileName);

private:
    std::shared_ptr<DownloadTarget> fTarget;
};

// Moves a new worker to a new thread that ends when the worker finishes; the
// thread's end deletes both. The caller connects the worker's signals and its
// own request, then calls start().
class WorkerLaunch {
public:
    template <typename W>
    static W* create(QThread*& thread)
    {
        thread = new QThread;
        auto* worker = new W;
        worker->moveToThread(thread);
        QObject::connect(worker, &W::finished, thread, &QThread::quit);
        QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        track(thread);
        return worker;
    }

    // Waits (running the GUI thread's events) until every launched worker
    // thread has ended and been deleted, at most ms; false when some still run.
    // The program calls it once its event loop has ended, so no call is left
    // running while the process goes down.
    static bool waitForAll(int ms);

private:
    static void track(QThread* thread);
};

// Registers the types the workers' queued signals carry.
void registerWorkerTypes();
