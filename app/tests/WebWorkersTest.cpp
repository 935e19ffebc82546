/*
 * Runs the fetch and download workers against the local test web service and checks the error
 * texts, record count and result they report. Each test sets a canned reply first, then calls
 * fetch() or download(). Both go through run(), which creates the worker, connects its signals,
 * starts its thread, queues the request and processes events until finished arrives. The fixture
 * sets up the settings and KvWeb before each test and waits for the workers before it terminates
 * KvWeb.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QTemporaryDir>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <type_traits>

#include "KvWeb.h"
#include "KvWebReply.h"
#include "WebWorkers.h"
#include "support/AppTestSupport.h"
#include "support/QtTestApp.h"

using namespace apptest;

namespace {

// What a worker told the window, as the window's slots receive it.
struct Outcome {
    QStringList errors;
    int records = 0;
    bool finished = false;
    bool success = false;
};

class WebWorkersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A queued invokeMethod can only carry argument types Qt's meta-type system knows by name,
        // such as the uint32_t and uint64_t used below.
        registerWorkerTypes();
        resetSettings();
        KvWeb::initialize("Norvane Updater", "1.09", "0123456789abcdef0123456789abcdef", service().host().c_str(), "",
                          0, service().caFile().c_str());
    }
    void TearDown() override
    {
        // Workers must have ended before terminate, or one could still be inside a web call.
        EXPECT_TRUE(WorkerLaunch::waitForAll(20000));
        KvWeb::terminate();
    }

    // Launches a worker as the controllers do and waits for its finished.
    template <typename W, typename Request>
    Outcome run(Request request)
    {
        QThread* thread = nullptr;
        W* worker = WorkerLaunch::create<W>(thread);
        Outcome out;
        // As the connections' context, this object makes the lambdas run on the test's thread, so
        // out needs no lock. Declared after out, it is destroyed first, and no late signal can
        // write to a dead Outcome.
        QObject receiver;
        QObject::connect(worker, &W::error, &receiver, [&out](QString text) { out.errors << text; });
        QObject::connect(worker, &W::finished, &receiver, [&out](bool ok) {
            out.finished = true;
            out.success = ok;
        });
        // For other workers this branch is discarded at compile time, so they need no updateInfo
        // signal.
        if constexpr (std::is_same<W, FetchUpdatesWorker>::value)
            QObject::connect(worker, &W::updateInfo, &receiver, [&out] { ++out.records; });
        thread->start();
        request(worker);
        // A timeout fails the test but still returns out, with finished and success both false.
        EXPECT_TRUE(processEventsUntil([&out] { return out.finished; }, 30000));
        return out;
    }

    Outcome fetch()
    {
        return run<FetchUpdatesWorker>([](FetchUpdatesWorker* worker) {
            // The method and its argument types are matched by name at run time: a mismatch
            // compiles, queues nothing and shows up only as the 30 second timeout in run().
            QMetaObject::invokeMethod(worker, "fetchUpdates", Qt::QueuedConnection, Q_ARG(uint32_t, 5),
                                      Q_ARG(uint32_t, 0x00200001));
        });
    }
    Outcome download(const QString& fileName)
    {
        return run<DownloadFirmwareWorker>([fileName](DownloadFirmwareWorker* worker) {
            QMetaObject::invokeMethod(worker, "download", Qt::QueuedConnection, Q_ARG(uint64_t, 12),
                                      Q_ARG(QString, fileName));
        });
    }

    void serveArchive(size_t bytes)
    {
        NrTestWebService::Reply r;
        r.body.assign(bytes, '\x5A');
        r.contentType = "application/octet-stream";
        ASSERT_TRUE(service().setReply("GET", "/getrelease", r));
    }
};

TEST_F(WebWorkersTest, AFailedReleaseListAlwaysTellsWhyInAReadableLength)
{
    const std::string longText(1 << 20, 'x');
    struct Case {
        const char* what;
        int status;
        std::string body;
        // The whole expected message. For the text of 1,048,576 letters that is kMaxShownTextChars
        // letters plus one ellipsis character, one more than the limit.
        QString text;
    } cases[] = {
        {"no result", 200, R"({"releases":[]})", "The service's reply holds no result"},
        {"an array", 200, R"([{"result":{"status":"OK"}}])", "The service's reply holds no result"},
        {"a megabyte of text", 200, R"({"result":{"status":"FAIL","code":5,"string":")" + longText + R"("}})",
         QString(int(KvWebReply::kMaxShownTextChars), 'x') + QChar(0x2026)},
        {"OK with an error status", 503, R"({"result":{"status":"OK","data":{"releases":[{"id":"1"}]}}})",
         "The service answered with HTTP status 503"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NrTestWebService::Reply r;
        r.status = c.status;
        r.body = c.body;
        r.contentType = "application/json";
        ASSERT_TRUE(service().setReply("GET", "/api/rest/v1/release/list", r));
        const Outcome out = fetch();
        EXPECT_FALSE(out.success);
        // The 503 reply carries a release in its body, which must not be reported either.
        EXPECT_EQ(out.records, 0);
        ASSERT_EQ(out.errors.size(), 1);
        EXPECT_EQ(out.errors[0], c.text);
    }
}

TEST_F(WebWorkersTest, AnArchiveThatCannotBeStoredNamesTheFileAndTheReason)
{
    serveArchive(4096);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString missing = dir.filePath("no-such-folder/release-12.imgar");
    Outcome out = download(missing);
    EXPECT_FALSE(out.success);
    ASSERT_EQ(out.errors.size(), 1);
    EXPECT_TRUE(out.errors[0].startsWith("Can't save the downloaded firmware archive " + missing + ": "))
        << out.errors[0].toStdString();
    // Longer than the prefix alone, so some reason follows the colon.
    EXPECT_GT(out.errors[0].size(), ("Can't save the downloaded firmware archive " + missing + ": ").size());

    // A disk that fills up mid-write: the file-size limit fails the write the
    // same way, with the system's reason, and leaves no part of the file.
    serveArchive(256 * 1024);
    const QString target = dir.filePath("release-12.imgar");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG instead.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // 64 KiB against an archive of 256 KiB, so the write fails partway. Only the soft limit drops,
    // which lets the process raise it again without privileges.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    out = download(target);
    // Restored before any assertion can leave the test, since the limit holds for every file this
    // process writes.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(out.success);
    ASSERT_EQ(out.errors.size(), 1);
    EXPECT_TRUE(out.errors[0].startsWith("Can't save the downloaded firmware archive " + target + ": "))
        << out.errors[0].toStdString();
    EXPECT_TRUE(out.errors[0].contains(QString::fromLocal8Bit(strerror(EFBIG)))) << out.errors[0].toStdString();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList());

    // With room, the same download lands whole.
    out = download(target);
    EXPECT_TRUE(out.success);
    EXPECT_TRUE(out.errors.isEmpty());
    EXPECT_EQ(QFileInfo(target).size(), 256 * 1024);
}

} // namespace
