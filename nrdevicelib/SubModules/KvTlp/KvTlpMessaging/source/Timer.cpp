/*
 * Keeps groups of software timers against a clock that moves only when the caller updates it. Each
 * update sets the group's time and runs a pass that fires the expired timers on the calling
 * thread. A timer with a group sits on its pending or idle list, or briefly on the list of due
 * timers during a pass. The group mutex guards all of this and stays held during callbacks, and
 * since locked functions call each other, it must allow the same thread to enter again.
 */
#include "Timer.h"

TimerClock TimerClock_FromMilliseconds(uint64_t ms)
{
    TimerClock clock = {(uint32_t)(ms >> 32), (uint32_t)ms};
    return clock;
}

uint64_t TimerClock_Milliseconds(TimerClock clock)
{
    return ((uint64_t)clock.high << 32) | clock.low;
}

TimerClock TimerClock_Add(TimerClock a, TimerClock b)
{
    TimerClock sum;
    sum.low = a.low + b.low;
    // A low word that wrapped is smaller than either operand: 0xFFFFFFFF + 2 leaves 1 and carries
    // 1.
    sum.high = a.high + b.high + (sum.low < a.low ? 1u : 0u);
    return sum;
}

int TimerClock_Compare(TimerClock a, TimerClock b)
{
    if (a.high != b.high)
        return a.high < b.high ? -1 : 1;
    if (a.low != b.low)
        return a.low < b.low ? -1 : 1;
    return 0;
}

namespace {

// Holds the group mutex for a scope. A null group is accepted, so timers without a group can use
// the same functions.
struct GroupLock {
    explicit GroupLock(TimerGroup* group) : group(group)
    {
        if (group)
            Mutex_Acquire(&group->mutex);
    }
    ~GroupLock()
    {
        if (group)
            Mutex_Release(&group->mutex);
    }
    TimerGroup* group;
};

void MoveTo(_Timer* timer, bool pending)
{
    // Unlinks from whichever list holds the timer, including the due list of a running pass. A
    // timer stopped or restarted by an earlier callback therefore does not fire in that pass.
    List_Remove(&timer->link);
    if (pending) {
        timer->flags |= kTimerPending;
        List_PushBack(&timer->group->pending, &timer->link);
    } else {
        timer->flags &= ~(uint32_t)kTimerPending;
        List_PushBack(&timer->group->idle, &timer->link);
    }
}

} // namespace

int TimerGroup_Init(TimerGroup* group)
{
    List_Init(&group->pending);
    List_Init(&group->idle);
    group->now.high = 0;
    group->now.low = 0;
    group->flags = kTimerGroupCallbacksEnabled;
    return Mutex_Init(&group->mutex);
}

int TimerGroup_Destroy(TimerGroup* group)
{
    group->flags &= ~(uint32_t)kTimerGroupCallbacksEnabled;
    Mutex_Destroy(&group->mutex);
    return 0;
}

int TimerGroup_SetCallbacksActive(TimerGroup* group, bool on)
{
    // The updates run their passes under this lock, so switching callbacks off from another thread
    // first waits for such a pass to end.
    GroupLock lock(group);
    if (on)
        group->flags |= kTimerGroupCallbacksEnabled;
    else
        group->flags &= ~(uint32_t)kTimerGroupCallbacksEnabled;
    return 0;
}

int TimerGroup_UpdateRelative(TimerGroup* group, TimerClock delta)
{
    GroupLock lock(group);
    group->now = TimerClock_Add(group->now, delta);
    return TimerGroup_Process(group);
}

int TimerGroup_UpdateAbsolute(TimerGroup* group, TimerClock time)
{
    GroupLock lock(group);
    group->now = time;
    return TimerGroup_Process(group);
}

TimerClock TimerGroup_Now(TimerGroup* group)
{
    GroupLock lock(group);
    return group->now;
}

// Takes no lock itself, so the caller must hold the group mutex, as both updates do.
int TimerGroup_Process(TimerGroup* group)
{
    // Take the expired timers aside first: a callback may start, stop or
    // destroy any timer of the group, and each timer fires at most once per
    // pass even with a period of 0.
    List due;
    List_Init(&due);
    for (ListLink* link = group->pending.next; link != &group->pending;) {
        // Read before the link moves to the other list, which changes its next pointer.
        ListLink* next = link->next;
        _Timer* timer = (_Timer*)link;
        if (TimerClock_Compare(timer->expiry, group->now) <= 0) {
            List_Remove(link);
            List_PushBack(&due, link);
        }
        link = next;
    }
    while (_Timer* timer = (_Timer*)List_PopFront(&due)) {
        if (timer->flags & kTimerPeriodic) {
            // Counted from now, so lateness is not caught up.
            timer->expiry = TimerClock_Add(group->now, timer->period);
            MoveTo(timer, true);
        } else {
            // Done before the callback, so that a callback which starts its own timer again is not
            // undone.
            MoveTo(timer, false);
        }
        // The flags are checked for each timer, so a callback can silence the rest of the pass.
        // Silenced timers still expire and are not made up for later. The timer is not touched
        // after its callback, which may destroy it.
        if ((group->flags & kTimerGroupCallbacksEnabled) && (timer->flags & kTimerCallbackEnabled) && timer->callback)
            timer->callback(timer);
    }
    return 0;
}

int Timer_Init(_Timer* timer, TimerGroup* group, TimerCallback callback, void* context, int32_t id)
{
    timer->link.next = nullptr;
    timer->link.prev = nullptr;
    timer->group = group;
    timer->expiry.high = timer->expiry.low = 0;
    timer->period.high = timer->period.low = 0;
    timer->flags = kTimerCallbackEnabled;
    timer->id = id;
    timer->callback = callback;
    timer->context = context;
    if (group) {
        GroupLock lock(group);
        List_PushBack(&group->idle, &timer->link);
    }
    return 0;
}

int Timer_SetPending(_Timer* timer, bool pending)
{
    if (!timer->group) {
        timer->flags &= ~(uint32_t)kTimerPending;
        return 0;
    }
    GroupLock lock(timer->group);
    // The expiry stays as it was, so a timer set pending after its deadline fires in the next
    // pass.
    MoveTo(timer, pending);
    return 0;
}

int Timer_SetTimeoutFromNow(_Timer* timer, TimerClock interval)
{
    if (!timer->group) {
        timer->flags &= ~(uint32_t)kTimerPending;
        return 0;
    }
    GroupLock lock(timer->group);
    // The period and the periodic flag stay unchanged: on a periodic timer this moves just the
    // next expiry, and later ones follow the period again.
    timer->expiry = TimerClock_Add(timer->group->now, interval);
    MoveTo(timer, true);
    return 0;
}

int Timer_StartPeriodic(_Timer* timer, TimerClock period)
{
    GroupLock lock(timer->group);
    timer->flags |= kTimerPeriodic;
    timer->period = period;
    return Timer_SetTimeoutFromNow(timer, period);
}

int Timer_StartOneShotDelay(_Timer* timer, TimerClock delay)
{
    GroupLock lock(timer->group);
    timer->flags &= ~(uint32_t)kTimerPeriodic;
    // A one-shot timer does not repeat by its period; it is kept for Timer_Restart.
    timer->period = delay;
    return Timer_SetTimeoutFromNow(timer, delay);
}

int Timer_StartOneShotAbsolute(_Timer* timer, TimerClock time)
{
    GroupLock lock(timer->group);
    timer->flags &= ~(uint32_t)kTimerPeriodic;
    timer->expiry = time;
    // A time equal to now is accepted and fires in the next pass; an earlier one leaves the timer
    // idle. The period is not set here, so a later restart uses the one from before.
    if (timer->group && TimerClock_Compare(time, timer->group->now) < 0) {
        Timer_SetPending(timer, false);
        return -3;
    }
    return Timer_SetPending(timer, true);
}

int Timer_Restart(_Timer* timer)
{
    GroupLock lock(timer->group);
    return Timer_SetTimeoutFromNow(timer, timer->period);
}

int Timer_Stop(_Timer* timer)
{
    return Timer_SetPending(timer, false);
}

int Timer_Destroy(_Timer* timer)
{
    // Waits for a pass on another thread to finish. Called from a callback, it takes a timer that
    // is still due out of the current pass.
    GroupLock lock(timer->group);
    timer->flags &= ~(uint32_t)(kTimerPending | kTimerPeriodic);
    List_Remove(&timer->link);
    return 0;
}

int Timer_SetCallbackActive(_Timer* timer, bool on)
{
    GroupLock lock(timer->group);
    if (on)
        timer->flags |= kTimerCallbackEnabled;
    else
        timer->flags &= ~(uint32_t)kTimerCallbackEnabled;
    return 0;
}
