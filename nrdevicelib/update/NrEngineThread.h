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
    std::mutex fLock;
    std::condition_variable fChanged;
    Gate fGate = kPending; // guarded by fLock
    bool fBodyLeft = false; // guarded by fLock
};
