/*
 * Starts a body on a pool thread and holds it at a gate until start has settled its fate. Once the
 * pool id is stored, start opens the gate; if create throws, it abandons the gate and waits until
 * passGate has turned the body away.
 */
#include "NrUpdateThread.h"

#include "NrThreadPool.h"

int NrUpdateThread::start(int (*entry)(void*), void* userData)
{
    {
        std::lock_guard<std::mutex> hold(fGateLock);
        fGate = kGatePending;
        fBodyLeft = false;
    }
    unsigned int id = 0;
    bool started = false;
    try {
        started = NrThreadPool::sharedInstance()->create(entry, userData, &id);
    } catch (...) {
        // Started but not registered: it must let go of userData before
        // the caller may free it.
        std::unique_lock<std::mutex> hold(fGateLock);
        fGate = kGateAbandoned;
        fGateChanged.notify_all();
        fGateChanged.wait(hold, [this] { return fBodyLeft; });
        return -1;
    }
    if (!started)
        return -1;
    // Stored before the gate opens, so isCurrent already works in the body's first step.
    fThread.store(id);
    std::lock_guard<std::mutex> hold(fGateLock);
    fGate = kGateOpen;
    fGateChanged.notify_all();
    return 0;
}

bool NrUpdateThread::passGate()
{
    std::unique_lock<std::mutex> hold(fGateLock);
    fGateChanged.wait(hold, [this] { return fGate != kGatePending; });
    if (fGate == kGateOpen)
        return true;
    fBodyLeft = true;
    fGateChanged.notify_all();
    return false;
}

bool NrUpdateThread::waitForEnd(unsigned int ms)
{
    const unsigned int id = fThread.load();
    if (id == 0)
        return true;
    int r = NrThreadPool::sharedInstance()->waitForExit(id, ms);
    // The id stays, so a later call can wait again; other results count as ended and clear it.
    if (r == NrThreadPool::kWaitTimedOut || r == NrThreadPool::kAlreadyWaiting)
        return false;
    fThread.store(0);
    return true;
}

bool NrUpdateThread::isCurrent()
{
    const unsigned int id = fThread.load();
    return id != 0 && NrThreadPool::sharedInstance()->getCurrentThread() == id;
}
