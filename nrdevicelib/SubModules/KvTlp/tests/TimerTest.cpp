/*
 * Drives timer groups with a hand-fed clock, so expiry is tested without real waiting. Record()
 * appends a timer's id to the Fired object given as its context, and the tests compare those ids
 * after each step. Steps are relative and add up within a test, while absolute starts and stored
 * expiries are measured on the group's own clock. Further tests cover 64-bit clock arithmetic,
 * disabled callbacks, timers changed from inside a callback, and a timer that has no group.
 */
#include "Timer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Fired {
    std::vector<int> ids;
};

void Record(_Timer* timer)
{
    ((Fired*)timer->context)->ids.push_back(timer->id);
}

struct Group : testing::Test {
    void SetUp() override { ASSERT_EQ(TimerGroup_Init(&group), 0); }
    void TearDown() override { TimerGroup_Destroy(&group); }
    // Moves the group's clock forward by ms and runs what is due. Step(0) leaves the time alone
    // but still fires a timer whose expiry equals now.
    void Step(uint64_t ms) { TimerGroup_UpdateRelative(&group, TimerClock_FromMilliseconds(ms)); }
    TimerGroup group;
    Fired fired;
};

} // namespace

TEST(TimerClockTest, AdditionCarriesIntoTheHighWord)
{
    // The high word comes first. Adding 1 to a low word of 0xFFFFFFFF wraps it to 0 and carries 1
    // into the high word, which makes 0x100000000 ms.
    TimerClock clock = {0, 0xFFFFFFFFu};
    TimerClock later = TimerClock_Add(clock, TimerClock_FromMilliseconds(1));
    EXPECT_EQ(later.high, 1u);
    EXPECT_EQ(later.low, 0u);
    EXPECT_EQ(TimerClock_Compare(later, clock), 1);
    EXPECT_EQ(TimerClock_Compare(clock, later), -1);
    EXPECT_EQ(TimerClock_Milliseconds(later), 0x100000000ull);
    // By value the high word travels in the low half of the 64-bit argument.
    TimerClock period = TimerClock_FromMilliseconds(50);
    uint64_t word;
    static_assert(sizeof period == sizeof word, "one 64-bit argument");
    memcpy(&word, &period, sizeof word);
    // high sits at offset 0 and low at offset 4, so on a little-endian machine the 50 lands in the
    // upper 32 bits of the word.
    EXPECT_EQ(word, 50ull << 32);
}

TEST_F(Group, PeriodicTimerFiresWhenItsPeriodHasPassed)
{
    _Timer timer;
    Timer_Init(&timer, &group, Record, &fired, 7);
    Timer_StartPeriodic(&timer, TimerClock_FromMilliseconds(50));
    // The clock reads 25, 50, 76 and 101 after these steps.
    const int steps[] = {25, 25, 26, 25};
    std::vector<size_t> firedAfter;
    for (int step : steps) {
        Step(step);
        firedAfter.push_back(fired.ids.size());
    }
    // After the second step (50) and again after the fourth: counted from
    // the firing at 50, the next expiry is 100 and the clock reaches 101.
    EXPECT_EQ(firedAfter, (std::vector<size_t>{0, 1, 1, 2}));
    Timer_Destroy(&timer);
}

TEST_F(Group, LatenessIsNotCaughtUp)
{
    _Timer timer;
    Timer_Init(&timer, &group, Record, &fired, 1);
    Timer_StartPeriodic(&timer, TimerClock_FromMilliseconds(50));
    Step(500); // ten periods late: one firing
    EXPECT_EQ(fired.ids.size(), 1u);
    // The next expiry is counted from the update that fired, 500 + 50, and not from the missed
    // expiry at 50, which would give 100.
    EXPECT_EQ(TimerClock_Milliseconds(timer.expiry), 550u);
    Timer_Destroy(&timer);
}

TEST_F(Group, OneShotTimersGoIdleAfterFiring)
{
    _Timer delay, absolute, past;
    Timer_Init(&delay, &group, Record, &fired, 1);
    Timer_Init(&absolute, &group, Record, &fired, 2);
    Timer_Init(&past, &group, Record, &fired, 3);
    // Moves now to 100 first, so that an absolute time of 99 lies in the past and 100 is exactly
    // now.
    Step(100);
    Timer_StartOneShotDelay(&delay, TimerClock_FromMilliseconds(30));
    EXPECT_EQ(Timer_StartOneShotAbsolute(&absolute, TimerClock_FromMilliseconds(100)), 0); // equal to now
    EXPECT_EQ(Timer_StartOneShotAbsolute(&past, TimerClock_FromMilliseconds(99)), -3);
    EXPECT_FALSE(past.flags & kTimerPending);
    // The absolute timer is due at 100 and fires without the clock moving; the delay started at
    // 100 is due at 130.
    Step(0);
    EXPECT_EQ(fired.ids, (std::vector<int>{2}));
    Step(30);
    EXPECT_EQ(fired.ids, (std::vector<int>{2, 1}));
    EXPECT_FALSE(delay.flags & kTimerPending);
    Step(1000);
    EXPECT_EQ(fired.ids.size(), 2u);
    // Restart counts the stored delay from now.
    Timer_Restart(&delay);
    // The clock stood at 1130 on restart, so the stored 30 ms end at 1160: this step reaches 1159
    // and the next one 1160.
    Step(29);
    EXPECT_EQ(fired.ids.size(), 2u);
    Step(1);
    EXPECT_EQ(fired.ids.back(), 1);
    Timer_Destroy(&delay);
    Timer_Destroy(&absolute);
    Timer_Destroy(&past);
}

TEST_F(Group, DisabledCallbacksStillRearmOrIdle)
{
    _Timer periodic, oneShot;
    Timer_Init(&periodic, &group, Record, &fired, 1);
    Timer_Init(&oneShot, &group, Record, &fired, 2);
    Timer_StartPeriodic(&periodic, TimerClock_FromMilliseconds(10));
    Timer_StartOneShotDelay(&oneShot, TimerClock_FromMilliseconds(10));
    // Two switches are off for the first step: the periodic timer's own and the group's. The
    // one-shot timer is held back by the group's alone.
    Timer_SetCallbackActive(&periodic, false);
    TimerGroup_SetCallbacksActive(&group, false);
    Step(10);
    EXPECT_TRUE(fired.ids.empty());
    // The expiry moved from 10 to 20 although no callback ran, so silent periods are not saved up
    // for later.
    EXPECT_EQ(TimerClock_Milliseconds(periodic.expiry), 20u);
    EXPECT_FALSE(oneShot.flags & kTimerPending);
    TimerGroup_SetCallbacksActive(&group, true);
    Step(10);
    EXPECT_TRUE(fired.ids.empty()); // its own bit is still clear
    Timer_SetCallbackActive(&periodic, true);
    // At 30 both switches are on again and the periodic timer records one id. The one-shot went
    // idle at 10 and stays silent.
    Step(10);
    EXPECT_EQ(fired.ids, (std::vector<int>{1}));
    Timer_Destroy(&periodic);
    Timer_Destroy(&oneShot);
}

namespace {

struct Chain {
    _Timer first;
    _Timer second;
    _Timer third;
    std::vector<int> ids;
};

// Runs first of three timers due at the same time and takes the other two out of the pass under
// way. The group therefore has to cope with its timers changing while it walks them.
void StopsTheOthers(_Timer* timer)
{
    Chain* chain = (Chain*)timer->context;
    chain->ids.push_back(timer->id);
    Timer_Stop(&chain->second);     // due in the same pass
    Timer_Destroy(&chain->third);   // likewise
    Timer_StartOneShotDelay(timer, TimerClock_FromMilliseconds(5)); // restarts itself
}

void RecordChain(_Timer* timer)
{
    ((Chain*)timer->context)->ids.push_back(timer->id);
}

} // namespace

TEST_F(Group, CallbacksMayStopAndDestroyTimersOfTheSamePass)
{
    Chain chain;
    Timer_Init(&chain.first, &group, StopsTheOthers, &chain, 1);
    Timer_Init(&chain.second, &group, RecordChain, &chain, 2);
    Timer_Init(&chain.third, &group, RecordChain, &chain, 3);
    for (_Timer* t : {&chain.first, &chain.second, &chain.third})
        Timer_StartOneShotDelay(t, TimerClock_FromMilliseconds(10));
    Step(10);
    EXPECT_EQ(chain.ids, (std::vector<int>{1}));
    // The restart at 10 with a delay of 5 expires at 15. The callback then stops and destroys the
    // same two timers a second time.
    Step(5);
    EXPECT_EQ(chain.ids, (std::vector<int>{1, 1}));
    // The third timer was already destroyed inside the callback.
    Timer_Destroy(&chain.first);
    Timer_Destroy(&chain.second);
}

TEST_F(Group, APeriodOfZeroFiresOncePerUpdate)
{
    _Timer timer;
    Timer_Init(&timer, &group, Record, &fired, 1);
    // With a period of zero the next expiry equals now, so firing until nothing is due would never
    // end. Each update gives one firing, even Step(0).
    Timer_StartPeriodic(&timer, TimerClock_FromMilliseconds(0));
    Step(1);
    Step(0);
    EXPECT_EQ(fired.ids.size(), 2u);
    Timer_Destroy(&timer);
}

TEST(TimerTest, ATimerWithoutGroupNeverFires)
{
    _Timer timer;
    Timer_Init(&timer, nullptr, Record, nullptr, 1);
    Timer_StartPeriodic(&timer, TimerClock_FromMilliseconds(10));
    // Without a group there is no clock to wait on: the start records the periodic kind but leaves
    // the timer not pending.
    EXPECT_FALSE(timer.flags & kTimerPending);
    EXPECT_TRUE(timer.flags & kTimerPeriodic);
    Timer_Destroy(&timer);
}
