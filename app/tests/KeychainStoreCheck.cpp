// The system credential store through the Secret Service: run by ctest once
// inside a private D-Bus session with an unlocked keyring, and once with no
// session bus at all.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <memory>

#include <signal.h>
#include <sys/types.h>

#include "CredentialStore.h"
#include "support/QtTestApp.h"

namespace {

const char* kService = "Norvane Updater";

bool haveKeyring()
{
    const char* mode = std::getenv("NR_KEYRING_MODE");
    return mode && std::string(mode) == "keyring";
}

// One store call, its answers counted; the event loop runs until the first.
struct Call {
    QObject context;
    int answers = 0;
    CredentialStore::Answer answer;
    CredentialStore::Done done()
    {
        return [this](const CredentialStore::Answer& a) {
            ++answers;
            answer = a;
        };
    }
    bool wait(int ms = 10000)
    {
        return processEventsUntil([&] { return answers > 0; }, ms);
    }
};

CredentialStore::Answer write(CredentialStore& store, const char* account, const char* password)
{
    Call call;
    store.writePassword(kService, account, password, &call.context, call.done());
    EXPECT_EQ(0, call.answers) << "answered inside the call";
    EXPECT_TRUE(call.wait());
    return call.answer;
}

CredentialStore::Answer read(CredentialStore& store, const char* service, const char* account)
{
    Call call;
    store.readPassword(service, account, &call.context, call.done());
    EXPECT_TRUE(call.wait());
    return call.answer;
}

CredentialStore::Answer remove(CredentialStore& store, const char* account)
{
    Call call;
    store.removePassword(kService, account, &call.context, call.done());
    EXPECT_TRUE(call.wait());
    return call.answer;
}

// Jobs delete themselves later; outside a running event loop that needs a push.
bool jobsDone(int ms)
{
    return processEventsUntil(
        [] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return KeychainCredentialStore::jobsInFlight() == 0;
        },
        ms);
}

TEST(KeychainStoreTest, StoresReadsAndRemovesAPassword)
{
    if (!haveKeyring())
        GTEST_SKIP() << "runs inside the keyring session";
    KeychainCredentialStore store;
    ASSERT_TRUE(write(store, "anna", "s3cret").ok);
    EXPECT_EQ("s3cret", read(store, kService, "anna").password);
    ASSERT_TRUE(write(store, "anna", "changed").ok);
    EXPECT_EQ("changed", read(store, kService, "anna").password);
    CredentialStore::Answer none = read(store, kService, "bob");
    EXPECT_TRUE(none.ok) << none.error.toStdString();
    EXPECT_EQ("", none.password);
    EXPECT_EQ("", read(store, "Another Program", "anna").password);
    EXPECT_TRUE(remove(store, "anna").ok);
    EXPECT_EQ("", read(store, kService, "anna").password);
    EXPECT_TRUE(jobsDone(5000));
}

// Holds the Secret Service still, as a keyring prompt nobody answers does,
// and lets it go on at the end whatever happens.
class HeldService {
public:
    explicit HeldService(pid_t pid) : fPid(pid) { fHeld = ::kill(fPid, SIGSTOP) == 0; }
    ~HeldService() { letGo(); }
    bool held() const { return fHeld; }
    void letGo()
    {
        if (fHeld)
            ::kill(fPid, SIGCONT);
        fHeld = false;
    }

private:
    pid_t fPid;
    bool fHeld = false;
};

TEST(KeychainStoreTest, AnAnswerAfterTheTimeOutIsDroppedAndTheLoopRunsMeanwhile)
{
    if (!haveKeyring())
        GTEST_SKIP() << "runs inside the keyring session";
    KeychainCredentialStore store(300);
    // The service and its session are open before it is held.
    ASSERT_TRUE(write(store, "late", "before").ok);
    ASSERT_TRUE(jobsDone(5000));
    auto reply = QDBusConnection::sessionBus().interface()->servicePid("org.freedesktop.secrets");
    ASSERT_TRUE(reply.isValid()) << reply.error().message().toStdString();
    HeldService service(static_cast<pid_t>(reply.value()));
    ASSERT_TRUE(service.held());

    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    QElapsedTimer elapsed;
    elapsed.start();
    Call timedOut;
    store.writePassword(kService, "late", "after", &timedOut.context, timedOut.done());
    // A second call whose caller is gone before the answer.
    auto gone = std::make_unique<Call>();
    store.readPassword(kService, "late", &gone->context, gone->done());
    EXPECT_LT(elapsed.elapsed(), 200) << "the calls waited";
    gone.reset();

    ASSERT_TRUE(timedOut.wait());
    EXPECT_FALSE(timedOut.answer.ok);
    EXPECT_GE(elapsed.elapsed(), 250);
    EXPECT_GT(ticks, 10) << "the event loop stood still";
    // The jobs are still waiting for the service, alive.
    EXPECT_EQ(2, KeychainCredentialStore::jobsInFlight());

    // The service answers late: the answers reach live jobs and go nowhere.
    service.letGo();
    ASSERT_TRUE(jobsDone(20000));
    processEventsUntil([] { return false; }, 100);
    EXPECT_EQ(1, timedOut.answers);

    // The late write still happened; the store goes on working.
    KeychainCredentialStore patient;
    EXPECT_EQ("after", read(patient, kService, "late").password);
    EXPECT_TRUE(remove(patient, "late").ok);
}

TEST(KeychainStoreTest, NoSessionBusRemembersNothingAndAnswersAtOnce)
{
    if (haveKeyring())
        GTEST_SKIP() << "runs without a session bus";
    KeychainCredentialStore store(5000);
    QElapsedTimer timer;
    timer.start();
    CredentialStore::Answer written = write(store, "anna", "s3cret");
    EXPECT_FALSE(written.ok);
    EXPECT_FALSE(written.error.isEmpty());
    EXPECT_EQ("", read(store, kService, "anna").password);
    // A missing store must not hold up start-up for the whole time-out.
    EXPECT_LT(timer.elapsed(), 4000);
}

} // namespace
