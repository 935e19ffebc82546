/*
 * Runs an engine's body on a pool thread, at most one per object, and holds it at a gate until the
 * thread's id is recorded. A starter wins the claim, launch creates the thread and then opens or
 * abandons the gate, and passGate is where the body waits for that verdict. The gate state and the
 * body's farewell are guarded by fLock and signalled through fChanged.
 */
#include "NrEngineThread.h"

#include "NrGenericUpdateEngine.h"
#include "NrThreadPool.h"

namespace {

std::mutex gHookLock;
std::function<void()> gPrepareHook; // guarded by gHookLock
std::atomic<bool> gFailStarts{false};

} // namespace

void NrEngineThread::setPrepareHookForTesting(std::function<void()> hook)
{
    std::lock_guard<std::mutex> hold(gHookLock);
    gPrepareHook = std::move(hook);
}

void NrEngineThread::failStartsForTesting(bool fail)
{
    gFailStarts.store(fail);
}

void NrEngineThread::runPrepareHook()
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> hold(gHookLock);
        // The hook is copied and run outside the lock, so it can itself replace the hook without
        // deadlock.
        hook = gPrepareHook;
    }
    if (hook)
        hook();
}

bool NrEngineThread::claim()
{
    bool expected = false;
    // Of two racing starts only one changes false to true; the other is refused.
    return fClaimed.compare_exchange_strong(expected, true);
}

int NrEngineThread::start(NrGenericUpdateEngine* engine)
{
    if (!claim())
        return -1;
    return launch(engine);
}

int NrEngineThread::launch(NrGenericUpdateEngine* engine)
{
    fStarted.store(true);
    unsigned int id = 0;
    bool created = false;
    try {
        if (!gFailStarts.load())
            created = NrThreadPool::sharedInstance()->create(NrGenericUpdateEngine::UpdateProcess, engine, &id);
    } catch (...) {
        // Started but not registered: it must let go of the engine before
        // the caller may delete it.
        std::unique_lock<std::mutex> hold(fLock);
        fGate = kAbandoned;
        fChanged.notify_all();
        fChanged.wait(hold, [this] { return fBodyLeft; });
        return -1;
    }
    if (!created) {
        std::lock_guard<std::mutex> hold(fLock);
        fGate = kAbandoned;
        return -1;
    }
    // The id must be stored before the gate opens, or the body could run while isCurrent still
    // denies its own thread.
    fThread.store(id);
    std::lock_guard<std::mutex> hold(fLock);
    fGate = kOpen;
    fChanged.notify_all();
    return 0;
}

bool NrEngineThread::passGate()
{
    std::unique_lock<std::mutex> hold(fLock);
    fChanged.wait(hold, [this] { return fGate != kPending; });
    if (fGate == kOpen)
        return true;
    // The catch in launch waits for this flag before returning.
    fBodyLeft = true;
    fChanged.notify_all();
    return false;
}

bool NrEngineThread::waitForEnd(unsigned int ms)
{
    const unsigned int id = fThread.load();
    if (id == 0)
        return true;
    const int r = NrThreadPool::sharedInstance()->waitForExit(id, ms);
    // The id is kept here, so a later call can wait again.
    if (r == NrThreadPool::kWaitTimedOut || r == NrThreadPool::kAlreadyWaiting)
        return false;
    fThread.store(0);
    return true;
}

bool NrEngineThread::isCurrent() const
{
    const unsigned int id = fThread.load();
    return id != 0 && NrThreadPool::sharedInstance()->getCurrentThread() == id;
}
