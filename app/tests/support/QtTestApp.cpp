/*
 * Supplies the application object and event-loop waiting that Qt tests need, and records Qt's log
 * texts. The environment registers itself during static initialisation, so the application exists
 * before the first test and goes after the last. Captured texts share one process-wide list,
 * emptied when a capture starts.
 */
#include "QtTestApp.h"
#include "WebWorkers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QThread>

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Static because QCoreApplication keeps referring to argc and argv for its whole life.
        static int argc = 1;
        static char name[] = "apptest";
        static char* argv[] = {name, nullptr};
        // A window test makes its own GUI application first.
        if (!QCoreApplication::instance())
            fApp = new QCoreApplication(argc, argv);
    }
    void TearDown() override
    {
        // Worker threads of the last test and their deferred deletes.
        WorkerLaunch::waitForAll(30000);
        // Null when the test program made its own application, which stays with its owner.
        delete fApp;
        fApp = nullptr;
    }

private:
    QCoreApplication* fApp = nullptr;
};

const bool kRegistered = (::testing::AddGlobalTestEnvironment(new QtEnvironment), true);

QMutex gLock;
QStringList gMessages;
QtMessageHandler gPrevious = nullptr;

void capture(QtMsgType, const QMessageLogContext&, const QString& text)
{
    // Qt calls the handler on whichever thread logs.
    QMutexLocker hold(&gLock);
    gMessages.append(text);
}

} // namespace

MessageCapture::MessageCapture()
{
    (void)kRegistered;
    QMutexLocker hold(&gLock);
    gMessages.clear();
    gPrevious = qInstallMessageHandler(capture);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(gPrevious);
}

QStringList MessageCapture::messages() const
{
    QMutexLocker hold(&gLock);
    return gMessages;
}

bool processEventsUntil(const std::function<bool()>& done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // Tested after the predicate, so a condition that already holds succeeds even with ms at
        // 0.
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}
