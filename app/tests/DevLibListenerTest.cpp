/*
 * Hands library notifications to a DevLibListener by name and checks which Qt signal comes out,
 * with which arguments, and on which thread the receiver sees it. The tests call the handler on
 * the test's own thread, where a spy has recorded the signal before the call returns. The last
 * test also calls it from a second thread and then pumps the event loop to collect the queued
 * deliveries. Log output is checked beside the signals, since named events write lines and
 * progress does not.
 */
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QSignalSpy>

#include <memory>
#include <thread>
#include <vector>

#include "DevLibListener.h"
#include "support/QtTestApp.h"

namespace {

// Every signal of the listener, spied on by name.
struct Spies {
    explicit Spies(DevLibListener& listener)
    {
        // Starting at methodOffset() leaves out what QObject itself declares, such as destroyed(),
        // so only the listener's own signals are watched.
        const QMetaObject* meta = listener.metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            QMetaMethod m = meta->method(i);
            if (m.methodType() == QMetaMethod::Signal)
                spies.emplace_back(m.name().toStdString(), std::make_unique<QSignalSpy>(&listener, m));
        }
    }
    // The names of the signals that fired, with their counts.
    std::vector<std::string> fired() const
    {
        // A signal that fired twice is listed twice, so comparing with a one-element list proves
        // both which signal fired and that it fired once. The order is that of declaration in the
        // class, not of time.
        std::vector<std::string> out;
        for (auto& s : spies)
            for (int i = 0; i < s.second->count(); ++i)
                out.push_back(s.first);
        return out;
    }
    QSignalSpy& of(const std::string& name)
    {
        for (auto& s : spies)
            if (s.first == name)
                return *s.second;
        // A misspelt signal name has no spy to return, so it ends the test with an exception.
        throw std::runtime_error(name);
    }
    // Held by pointer because a QSignalSpy is a QObject and cannot be copied or moved, while a
    // growing vector has to move its elements.
    std::vector<std::pair<std::string, std::unique_ptr<QSignalSpy>>> spies;
};

// The signal name cannot be derived from the notification by lowering its first letter:
// Device_Bricked loses an underscore and DeviceUpdateCancelled loses an l. The near misses at the
// end (other case, one letter more, one less, empty) show that the whole name must match.
TEST(DevLibListenerTest, MapsEachKnownNameToItsSignal)
{
    struct Case {
        const char* name;
        const char* signal; // nullptr: nothing emitted
        // True if the handle is the signal's single argument; false means the signal must have no
        // arguments.
        bool carriesHandle;
    } cases[] = {
        {"DeviceConnect", "deviceConnect", true},
        {"DeviceDisconnect", "deviceDisconnect", true},
        {"DeviceState", "deviceState", false},
        {"Device_Bricked", "deviceBricked", false},
        {"DeviceForceUpdate", "deviceForceUpdate", false},
        {"DeviceUpdateStarting", "deviceUpdateStarting", false},
        {"DeviceUpdateCancelled", "deviceUpdateCanceled", false},
        {"DeviceUpdateFailed", "deviceUpdateFailed", false},
        {"DeviceUpdateFinished", "deviceUpdateFinished", false},
        {"DeviceVerifyingEnvironment", "deviceVerifyingEnvironment", true},
        {"DeviceVerifiedEnvironment", "deviceVerifiedEnvironment", true},
        {"DeviceInvalidEnvironment", "deviceInvalidEnvironment", true},
        {"DeviceInterlockHeld", nullptr, false},
        {"deviceconnect", nullptr, false},
        {"DeviceConnectX", nullptr, false},
        {"DeviceConnec", nullptr, false},
        {"", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DevLibListener listener(nullptr);
        Spies spies(listener);
        MessageCapture log;
        // Handle 3 and payload -9 differ, so an argument of 3 can only have come from the handle.
        listener.handleNrDeviceLibNotification(3, NrString(c.name), NrVariant(int32_t(-9)), nullptr);
        std::vector<std::string> fired = spies.fired();
        if (!c.signal) {
            EXPECT_TRUE(fired.empty());
        } else {
            // Stops here on a mismatch, because at(0) below would read from an empty spy.
            ASSERT_EQ(std::vector<std::string>{c.signal}, fired);
            QList<QVariant> args = spies.of(c.signal).at(0);
            if (c.carriesHandle) {
                ASSERT_EQ(1, args.size());
                EXPECT_EQ(3u, args[0].toUInt());
            } else {
                EXPECT_TRUE(args.isEmpty());
            }
        }
        // Both lines are expected for unknown names too. The empty name gives " DEVHANDLE 3", with
        // its leading space.
        QStringList lines = log.messages();
        ASSERT_EQ(2, lines.size());
        EXPECT_EQ("virtual void DevLibListener::handleNrDeviceLibNotification(DEVHANDLE, const NrString &, "
                  "const NrVariant &, void *)",
                  lines[0]);
        EXPECT_EQ(QString("%1 DEVHANDLE 3").arg(c.name), lines[1]);
    }
}

TEST(DevLibListenerTest, ProgressCarriesOnlyAFloatAndWritesNothing)
{
    // A payload of another type is not converted: the int32 1 comes out as 0.0, not 1.0, and the
    // signal still fires.
    struct Case {
        NrVariant payload;
        float expected;
    } cases[] = {
        {NrVariant(0.25f), 0.25f},
        {NrVariant(), 0.0f},
        {NrVariant(int32_t(1)), 0.0f},
        {NrVariant(uint32_t(3)), 0.0f},
    };
    for (const Case& c : cases) {
        DevLibListener listener(nullptr);
        QSignalSpy progress(&listener, &DevLibListener::deviceUpdateStatus);
        MessageCapture log;
        listener.handleNrDeviceLibNotification(1, NrString("DeviceUpdateStatus"), c.payload, nullptr);
        ASSERT_EQ(1, progress.count());
        EXPECT_FLOAT_EQ(c.expected, progress.at(0).at(0).toFloat());
        EXPECT_TRUE(log.messages().isEmpty());
    }
}

// Zero gets no special meaning as "no device" on this path.
TEST(DevLibListenerTest, DisconnectOfHandleZeroIsPassedOn)
{
    DevLibListener listener(nullptr);
    QSignalSpy gone(&listener, &DevLibListener::deviceDisconnect);
    listener.handleNrDeviceLibNotification(0, NrString("DeviceDisconnect"), NrVariant(), nullptr);
    ASSERT_EQ(1, gone.count());
    EXPECT_EQ(0u, gone.at(0).at(0).toUInt());
}

// A receiver on the GUI thread, like the Updates controller.
class Receiver : public QObject {
public:
    // Needs no lock: the lambdas below use the receiver as their context, so they run on its
    // thread even when the signal is emitted on another.
    std::vector<std::pair<std::string, unsigned>> seen;
};

TEST(DevLibListenerTest, OtherThreadsArriveQueuedInOrderGuiThreadAtOnce)
{
    DevLibListener listener(nullptr);
    Receiver receiver;
    QObject::connect(&listener, &DevLibListener::deviceConnect, &receiver,
                     [&](DEVHANDLE h) { receiver.seen.push_back({"connect", h}); });
    // Quarters are exact in binary, so the cast loses nothing: 0.25 becomes 25.
    QObject::connect(&listener, &DevLibListener::deviceUpdateStatus, &receiver,
                     [&](float p) { receiver.seen.push_back({"status", unsigned(p * 100)}); });
    QObject::connect(&listener, &DevLibListener::deviceUpdateFinished, &receiver,
                     [&]() { receiver.seen.push_back({"finished", 0}); });

    // On the GUI thread the slot has run before the call returns.
    listener.handleNrDeviceLibNotification(7, NrString("DeviceConnect"), NrVariant(), nullptr);
    ASSERT_EQ(1u, receiver.seen.size());

    std::thread engine([&] {
        listener.handleNrDeviceLibNotification(9, NrString("DeviceConnect"), NrVariant(), nullptr);
        for (int i = 1; i <= 4; ++i)
            listener.handleNrDeviceLibNotification(9, NrString("DeviceUpdateStatus"), NrVariant(i * 0.25f),
                                                   nullptr);
        listener.handleNrDeviceLibNotification(9, NrString("DeviceUpdateFinished"), NrVariant(), nullptr);
    });
    // After the join the six signals from the thread are already posted, so the count below cannot
    // depend on timing.
    engine.join();
    // Nothing reaches the GUI thread's receiver until its event loop runs.
    EXPECT_EQ(1u, receiver.seen.size());
    // One direct delivery plus six queued ones (connect, four progress steps, finished) makes 7.
    ASSERT_TRUE(processEventsUntil([&] { return receiver.seen.size() == 7; }));
    std::vector<std::pair<std::string, unsigned>> expected = {
        {"connect", 7}, {"connect", 9}, {"status", 25}, {"status", 50},
        {"status", 75}, {"status", 100}, {"finished", 0}};
    EXPECT_EQ(expected, receiver.seen);
}

} // namespace
