// Starting the engines that run on an engine thread: arguments that fail
// their checks leave the engine free, and of two starts that race exactly
// one is taken, the other refused before its arguments are looked at.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "NrCalvexUsbControlPortUpdateEngine.h"
#include "NrWirelessSkyletRxUpdateEngine.h"
#include "NrWirelessSkyletT3UpdateEngine.h"
#include "NrWirelessSkyletTxUpdateEngine.h"
#include "UpdateTestSupport.h"

namespace {

class Listener : public UpdateEngineListener {
public:
    void firmwareUpdateStateChange(UpdateEngineState state) override
    {
        std::lock_guard<std::mutex> hold(fLock);
        fStates.push_back(state);
        fChanged.notify_all();
    }
    void firmwareUpdateProgress(float) override {}
    bool waitForEnd()
    {
        std::unique_lock<std::mutex> hold(fLock);
        return fChanged.wait_for(hold, std::chrono::seconds(10), [this] {
            return !fStates.empty() && (fStates.back() == kUpdateFailed || fStates.back() == kUpdateComplete);
        });
    }
    std::vector<UpdateEngineState> states()
    {
        std::lock_guard<std::mutex> hold(fLock);
        return fStates;
    }

private:
    std::mutex fLock;
    std::condition_variable fChanged;
    std::vector<UpdateEngineState> fStates;
};

// What a start is given: the ports only have to be there, the archive is
// for no product, so the update fails before it reaches a port.
struct Arguments {
    void* port;
    const void* archive;
    unsigned long length;
};

struct EngineCase {
    const char* name;
    std::function<std::unique_ptr<NrGenericUpdateEngine>()> make;
    std::function<int(NrGenericUpdateEngine&, const Arguments&)> start;
    std::function<bool(NrGenericUpdateEngine&)> waitForEnd;
};

template <class Engine>
EngineCase oneImageEngine(const char* name)
{
    return {name, [] { return std::unique_ptr<NrGenericUpdateEngine>(new Engine(0x200001)); },
            [](NrGenericUpdateEngine& e, const Arguments& a) { return e.StartUpdate(a.port, a.archive, a.length); },
            [](NrGenericUpdateEngine& e) { return static_cast<Engine&>(e).waitForEnd(10000); }};
}

template <class Engine>
EngineCase bridgeEngine(const char* name)
{
    return {name, [] { return std::unique_ptr<NrGenericUpdateEngine>(new Engine(0x200001)); },
            [](NrGenericUpdateEngine& e, const Arguments& a) {
                return static_cast<Engine&>(e).StartUpdate(a.port, a.port, a.archive, a.length);
            },
            [](NrGenericUpdateEngine& e) { return static_cast<Engine&>(e).waitForEnd(10000); }};
}

TEST(UpdateEngineStart, OfTwoRacingStartsExactlyOneIsTaken)
{
    const std::vector<EngineCase> cases = {
        oneImageEngine<NrCalvexUsbControlPortUpdateEngine>("calvex"),
        oneImageEngine<NrWirelessSkyletRxUpdateEngine>("receiver"),
        bridgeEngine<NrWirelessSkyletT3UpdateEngine>("t3 bridge"),
        bridgeEngine<NrWirelessSkyletTxUpdateEngine>("tx bridge"),
    };
    int somePort = 0;
    const Bytes archive(64, 0);
    const Arguments good{&somePort, archive.data(), archive.size()};
    const Arguments noPort{nullptr, archive.data(), archive.size()};
    for (const EngineCase& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener;
        std::unique_ptr<NrGenericUpdateEngine> engine = c.make();
        engine->setDelegate(&listener);

        // A start its checks refuse takes nothing: the next one may go.
        EXPECT_EQ(-4, c.start(*engine, noPort));
        EXPECT_EQ(-4, c.start(*engine, {&somePort, nullptr, archive.size()}));
        EXPECT_TRUE(listener.states().empty());

        // The second start comes while the first is being taken: it is
        // refused at once, before its (bad) arguments are checked.
        const RacedStarts raced =
            raceTwoStarts([&] { return c.start(*engine, good); }, [&] { return c.start(*engine, noPort); });
        EXPECT_EQ(0, raced.first);
        EXPECT_EQ(-1, raced.second);
        EXPECT_TRUE(raced.secondReturnedMeanwhile);
        // And so is any start once one was taken.
        EXPECT_EQ(-1, c.start(*engine, good));

        EXPECT_TRUE(listener.waitForEnd());
        EXPECT_TRUE(c.waitForEnd(*engine));
        EXPECT_EQ(listener.states(), (std::vector<UpdateEngineState>{kUpdateStarted, kUpdateFailed}));
    }
}

} // namespace
