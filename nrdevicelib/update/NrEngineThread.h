#pragma once

// The update thread of an engine: a pool thread whose id is known before
// the engine's body runs, so that the engine can tell its own thread apart
// and its owner can wait for it.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

class NrGenericUpdateEngine;

class NrEngineThread {
public:
    NrEngineThread() = default;
    NrEngineThread(const NrEngineThread&) = delete;
    NrEngineThread& operator=(const NrEngineThread&) = delete;

    // Starts NrGenericUpdateEngine::UpdateProcess(engine): 0, or -1 when no
    // thread could be started (the body then never runs) or a start was
    // already taken. Once per object.
    int start(NrGenericUpdateEngine* engine);
    // The same behind the engine's own checks: prepare (which takes the
    // engine's arguments) runs only while no start was taken, and a start
    // that comes meanwhile is refused (-1) without touching the engine.
    // Its negative result is returned and leaves the object free for a
    // later start; else the start's result.
    template <class Prepare>
    int start(NrGenericUpdateEngine* engine, Prepare prepare)
    {
        if (!claim())
            return -1;
        runPrepareHook();
        int result = -1;
        try {
            result = prepare();
        } catch (...) {
            fClaimed.store(false);
            throw;
        }
        if (result < 0) {
            fClaimed.store(false);
            return result;
        }
        return launch(engine);
    }
    // Tests: runs on the starting thread once a prepared start is taken,
    // before its prepare (null for none).
    static void setPrepareHookForTesting(std::function<void()> hook);
    // Tests: every start fails as when the pool cannot take a thread.
    static void failStartsForTesting(bool fail);
    // The body's first step: false when its start was given up.
    bool passGate();
    // True once the thread has ended (at once when none was started); ms
    // 0xFFFFFFFF waits for ever. The thread is reaped here.
    bool waitForEnd(unsigned int ms);
    bool isCurrent() const;
    bool started() const { return fStarted.load(); }

private:
    enum Gate { kPending, kOpen, kAbandoned };
    bool claim();
    int launch(NrGenericUpdateEngine* engine);
    static void runPrepareHook();

    std::atomic<unsigned int> fThread{0};
    std::atomic<bool> fClaimed{false}; // a start is being taken or was taken
    std::atomic<bool> fStarted{false};
    std::mutex fLock;
    std::condition_variable fChanged;
    Gate fGate = kPending; // guarded by fLock
    bool fBodyLeft = false; // guarded by fLock
};
