/*
 * Tests the base message port without a device: its default results, its mode and state texts and,
 * above all, its observer list. A small derived port shows which notifications go out, and in what
 * order, as a port opens, closes and is destroyed. The later tests reach the list from several
 * threads and from inside handlers. They fix its locking rules: posting may nest, a change from
 * another thread waits until running handlers have left, and a handler may change the list itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "NrMsgPort.h"

namespace {

// A port that follows the open and close protocol every concrete port follows.
class ProtocolPort : public NrMsgPort {
public:
    ProtocolPort() : NrMsgPort(kUpdateMode, 64, 4000, 1000) {}
    // Closes here and not in the base class, whose destructor could no longer reach this close().
    // An open port therefore posts WillClose and DidClose before WillDestroy.
    ~ProtocolPort() override { close(); }

    // Holds the port lock while it posts, so handlers run inside it. Returns 2 without posting if
    // the port is already open. A failure after WillOpen leaves fOpen false and posts no DidOpen.
    int open() override
    {
        fPortLock.lock();
        if (fOpen) {
            fPortLock.unlock();
            return 2;
        }
        postNotification(kPortWillOpen, NrVariant());
        if (failOpen) {
            fPortLock.unlock();
            return -9108;
        }
        postNotification(kPortDidOpen, NrVariant());
        fOpen = true;
        fPortLock.unlock();
        return 0;
    }

    // May be called repeatedly: a closed port posts nothing and the result is still 0. fOpen
    // changes between the two notifications, so a WillClose handler still runs while it is set.
    int close() override
    {
        fPortLock.lock();
        if (fOpen) {
            postNotification(kPortWillClose, NrVariant());
            fOpen = false;
            postNotification(kPortDidClose, NrVariant());
        }
        fPortLock.unlock();
        return 0;
    }

    bool failOpen = false;
};

class Log : public IDevicePortObserver {
public:
    // With a shared vector several logs write into one list, which shows the order between
    // observers. The tag is copied into a string, so a caller may pass the c_str() of a temporary.
    explicit Log(std::vector<std::string>* shared = nullptr, const char* tag = "") : fShared(shared), fTag(tag) {}
    void handlePortNotification(IDevicePort*, const NrString& name, const NrVariant&) override
    {
        names.push_back(name.getChars());
        if (fShared)
            fShared->push_back(fTag + name.getChars());
    }
    std::vector<std::string> names;

private:
    std::vector<std::string>* fShared;
    std::string fTag;
};

TEST(MessagePortNamesTest, ModeAndChannelStateTexts)
{
    EXPECT_STREQ("kNoMode", MessagePortModeName(kNoMode));
    EXPECT_STREQ("kCyApiMode", MessagePortModeName(kCyApiMode));
    EXPECT_STREQ("kUsbBulkEndpointMode", MessagePortModeName(kUsbBulkEndpointMode));
    // 12 and -1 lie outside the named modes on either side, and both must give the fallback text.
    EXPECT_STREQ("kUnknownMode", MessagePortModeName(static_cast<ePortMode>(12)));
    EXPECT_STREQ("kUnknownMode", MessagePortModeName(static_cast<ePortMode>(-1)));
    EXPECT_STREQ("STOPPED", MessageChannelStateName(STOPPED));
    EXPECT_STREQ("FINISHED", MessageChannelStateName(FINISHED));
    EXPECT_STREQ("UNKNOWN", MessageChannelStateName(static_cast<MessageChannelState>(6)));
    EXPECT_STREQ("UNKNOWN", MessageChannelStateName(static_cast<MessageChannelState>(-1)));
}

TEST(MessagePortTest, BaseDefaults)
{
    NrMsgPort port(kHidMode, 64, 4000, 1000);
    char buffer[4];
    // The base opens successfully with nothing behind it, while reading and writing fail. The
    // refused mode change returns -3 and leaves the mode as it was.
    EXPECT_EQ(0, port.open());
    EXPECT_EQ(-1, port.read(buffer, 4));
    EXPECT_EQ(-1, port.readAll(buffer, 4));
    EXPECT_EQ(-1, port.write(buffer, 4));
    EXPECT_EQ(-3, port.changeMode(kUpdateMode));
    EXPECT_EQ(kHidMode, port.getMode());
    EXPECT_EQ(nullptr, port.getUnderlyingPort());
    EXPECT_EQ(64u, port.MaxTransferSize());
}

TEST(MessagePortTest, ObserverListRules)
{
    std::vector<std::string> order;
    // The port is given the addresses of these elements, so the vector is filled before the first
    // addObserver and does not grow afterwards.
    std::vector<Log> logs;
    logs.reserve(10);
    for (int i = 0; i < 10; ++i)
        logs.emplace_back(&order, std::to_string(i).c_str());
    NrMsgPort port(kUpdateMode, 0, 0, 0);

    port.addObserver(&logs[0]);
    // Adding the same observer twice counts once, so it would not be called twice either.
    port.addObserver(&logs[0]);
    EXPECT_EQ(1u, port.observerCount());
    port.removeObserver(&logs[5]); // never added
    EXPECT_EQ(1u, port.observerCount());
    for (int i = 1; i < 10; ++i) // nine and more: the list grows
        port.addObserver(&logs[i]);
    EXPECT_EQ(10u, port.observerCount());
    port.removeObserver(&logs[0]); // first
    port.removeObserver(&logs[9]); // last
    port.removeObserver(&logs[4]); // middle
    order.clear();
    port.postNotification("Ping", NrVariant());
    // Of the ten, numbers 0, 9 and 4 are gone. The seven left are called in the order they were
    // added, with no gap or swap from the removals.
    EXPECT_EQ((std::vector<std::string>{"1Ping", "2Ping", "3Ping", "5Ping", "6Ping", "7Ping", "8Ping"}), order);
}

TEST(MessagePortTest, NotificationOrderOnOpenCloseAndDestroy)
{
    // Declared outside the block, so they outlive the port and can record its WillDestroy.
    Log a, b;
    {
        ProtocolPort port;
        port.addObserver(&a);
        port.addObserver(&b);
        EXPECT_EQ(0, port.open());
        EXPECT_EQ(2, port.open()); // posts nothing
        EXPECT_EQ(0, port.close());
        EXPECT_EQ(0, port.close()); // posts nothing
        EXPECT_EQ(0, port.open());
        // destroyed while open
    }
    // Two rounds of open and close give eight names, the second close coming from the destructor.
    // WillDestroy is the ninth.
    std::vector<std::string> expected{"WillOpen", "DidOpen", "WillClose", "DidClose", "WillOpen",
                                      "DidOpen",  "WillClose", "DidClose", "WillDestroy"};
    EXPECT_EQ(expected, a.names);
    EXPECT_EQ(expected, b.names);

    Log c;
    {
        ProtocolPort closed;
        closed.addObserver(&c);
        closed.failOpen = true;
        EXPECT_EQ(-9108, closed.open());
        EXPECT_FALSE(closed.isOpen());
    }
    // The open failed, so the close() in the destructor finds nothing to close and WillDestroy
    // follows directly.
    EXPECT_EQ((std::vector<std::string>{"WillOpen", "WillDestroy"}), c.names);
}

// A handler that posts again on the same port while another thread waits to
// add an observer: the nested read must not wait behind that writer.
class Reposter : public IDevicePortObserver {
public:
    void handlePortNotification(IDevicePort* port, const NrString& name, const NrVariant&) override
    {
        // Lets the nested Inner notification pass. Without this check the handler would post again
        // and set a promise that has already been set.
        if (name != "Outer")
            return;
        entered.set_value();
        writerWaiting.get_future().wait();
        // Give the writer time to count itself in.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        port->postNotification("Inner", NrVariant());
        ++inner;
    }
    std::promise<void> entered;
    std::promise<void> writerWaiting;
    std::atomic<int> inner{0};
};

TEST(MessagePortTest, ReentrantNotificationWhileAWriterWaitsDoesNotDeadlock)
{
    Reposter reposter;
    Log late;
    NrMsgPort port(kUpdateMode, 0, 0, 0); // goes first: its observers outlive it
    port.addObserver(&reposter);
    std::future<void> entered = reposter.entered.get_future();
    std::thread poster([&] { port.postNotification("Outer", NrVariant()); });
    entered.wait();
    std::atomic<bool> added{false};
    std::thread adder([&] {
        // Has to be signalled before the call, since addObserver blocks while the handler is
        // running. The pause in the handler covers the gap between the two.
        reposter.writerWaiting.set_value();
        port.addObserver(&late);
        added = true;
    });
    // The joins run on a helper thread because join() itself has no time limit, whereas waiting
    // for a future has.
    auto finished = std::async(std::launch::async, [&] {
        poster.join();
        adder.join();
    });
    ASSERT_EQ(std::future_status::ready, finished.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(1, reposter.inner.load());
    EXPECT_TRUE(added.load());
    EXPECT_EQ(2u, port.observerCount());
}

// Holds a handler open while another thread removes its observer. removeObserver may not return
// before the handler has left, so that a caller can destroy the observer afterwards.
TEST(MessagePortTest, WriterWaitsForReadersToLeave)
{
    NrMsgPort port(kUpdateMode, 0, 0, 0);
    std::promise<void> inside;
    std::promise<void> leave;
    std::shared_future<void> mayLeave = leave.get_future().share();
    class Blocking : public IDevicePortObserver {
    public:
        Blocking(std::promise<void>& in, std::shared_future<void> out) : fIn(in), fOut(out) {}
        void handlePortNotification(IDevicePort*, const NrString&, const NrVariant&) override
        {
            fIn.set_value();
            fOut.wait();
        }

    private:
        std::promise<void>& fIn;
        std::shared_future<void> fOut;
    } blocking(inside, mayLeave);
    port.addObserver(&blocking);
    std::thread poster([&] { port.postNotification("Hold", NrVariant()); });
    // The remover starts once the handler is known to be running. Otherwise it could be done
    // before the notification began.
    inside.get_future().wait();
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        port.removeObserver(&blocking);
        removed = true;
    });
    // Gives the remover time to reach the list. The flag must still be false, because the handler
    // has not been let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(removed.load());
    leave.set_value();
    poster.join();
    remover.join();
    EXPECT_TRUE(removed.load());
    EXPECT_EQ(0u, port.observerCount());
}

} // namespace

TEST(MessagePortTest, ObserversChangeTheListFromInsideTheirHandler)
{
    // One observer removes itself and another and adds a third, from inside
    // its handler: nothing waits for its own thread, the removed one is not
    // called any more, and the added one hears the next notification.
    std::vector<std::string> order;
    Log victim(&order, "victim:");
    Log added(&order, "added:");
    NrMsgPort port(kUpdateMode, 0, 0, 0); // after the observers: they outlive it
    class Changer : public IDevicePortObserver {
    public:
        Changer(NrMsgPort& p, Log& v, Log& a, std::vector<std::string>& o) : fPort(p), fVictim(v), fAdded(a), fOrder(o)
        {
        }
        void handlePortNotification(IDevicePort*, const NrString& name, const NrVariant&) override
        {
            fOrder.push_back(std::string("changer:") + name.getChars());
            // The three calls run on the posting thread, inside the notification. Waiting here for
            // running handlers to leave would mean waiting for itself.
            fPort.removeObserver(this);
            fPort.removeObserver(&fVictim);
            fPort.addObserver(&fAdded);
        }

    private:
        NrMsgPort& fPort;
        Log& fVictim;
        Log& fAdded;
        std::vector<std::string>& fOrder;
    } changer(port, victim, added, order);
    port.addObserver(&changer);
    port.addObserver(&victim);
    auto done = std::async(std::launch::async, [&] {
        port.postNotification("One", NrVariant());
        port.postNotification("Two", NrVariant());
    });
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
    // One reaches just the changer: the victim was removed before its turn, and the added observer
    // takes no part in a round already under way. Two reaches the added one alone.
    EXPECT_EQ((std::vector<std::string>{"changer:One", "added:Two"}), order);
    EXPECT_EQ(1u, port.observerCount());
}
