#pragma once

// The update thread of an engine: a pool thread whose id is known before
// the engine's body runs, so that the engine can tell its own thread apart
// and its owner can wait for it.

#include <atomic>
#include <condition_variable>
#include <mutex>

class NrGenericUpdateEngine;

class NrEngineThread {
public:
    NrEngineThread() = default;
    NrEngineThread(const NrEngineThread&) = delete;
    NrEngineThread& operator=(const NrEngineThread&) = delete;

    // Starts NrGenericUpdateEngine::UpdateProcess(engine): 0, or -1 when no
    // thread could be started (the body then never runs). Once per object.
    int start(NrGenericUpdateEngine* engine);
    // The same behind the engine's own checks: prepare (which takes the
    // engine's arguments) runs only while no thread was started, and
    // nothing else starts one meanwhile. Its negative result is returned
    // and leaves the object as it was; else the start's result.
    template <class Prepare>
    int start(NrGenericUpdateEngine* engine, Prepare prepare)
    {
        std::lock_guard<std::mutex> hold(fStartLock);
        if (fStarted.load())
            return -1;
        const int result = prepare();
        if (result < 0)
            return result;
        return start(engine);
    }
    // The body's first step: false when its start was given up.
    bool passGate();
    // True once the thread has ended (at once when none was started); ms
    // 0xFFFFFFFF waits for ever. The thread is reaped here.
    bool waitForEnd(unsigned int ms);
    bool isCurrent() const;
    bool started() const { return fStarted.load(); }

private:
    enum Gate { kPending, kOpen, kAbandoned };
    std::atomic<unsigned int> fThread{0};
    std::atomic<bool> fStarted{false};
    std::mutex fStartLock; // orders a prepared start against another
    std::mutex fLock;
    std::condition_variable fChanged;
    Gate fGate = kPending; // guarded by fLock
    bool fBodyLeft = false; // guarded by fLock
};
