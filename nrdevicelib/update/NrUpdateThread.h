#pragma once

// The update thread of an engine, from the foundation's pool. The thread
// passes a gate before its body runs, so that it starts only once its pool
// id is known, and never at all when the pool could not register it.

#include <atomic>
#include <condition_variable>
#include <mutex>

class NrUpdateThread {
public:
    NrUpdateThread() = default;
    NrUpdateThread(const NrUpdateThread&) = delete;
    NrUpdateThread& operator=(const NrUpdateThread&) = delete;

    // Starts entry(userData) on a pool thread; the body first calls
    // passGate. 0, or -1 when no thread runs (a thread that started but
    // could not be registered has let go of userData before this returns).
    int start(int (*entry)(void*), void* userData);
    // On the thread: false when its start was given up (then it must return at once).
    bool passGate();
    // True once no thread runs (at once when none was started); ms
    // 0xFFFFFFFF waits for ever. The thread is reaped here.
    bool waitForEnd(unsigned int ms);
    // True on the thread itself.
    bool isCurrent();
    bool running() const { return fThread.load() != 0; }

private:
    std::atomic<unsigned int> fThread{0}; // pool id, 0 when none
    enum GateState { kGatePending, kGateOpen, kGateAbandoned };
    std::mutex fGateLock;
    std::condition_variable fGateChanged;
    GateState fGate = kGatePending; // guarded by fGateLock
    bool fBodyLeft = false;         // guarded by fGateLock
};
