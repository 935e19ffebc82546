#pragma once

// The update engine a device owns: the engine of its last startUpdate. The
// engines of the families have no common base; each runs its update on a
// thread of its own (isUpdateThread, waitForEnd), and that thread cannot
// wait for itself.

#include <atomic>

template <class Engine>
class NrEngineSlot {
public:
    NrEngineSlot() = default;
    NrEngineSlot(const NrEngineSlot&) = delete;
    NrEngineSlot& operator=(const NrEngineSlot&) = delete;

    Engine* get() const { return fEngine.load(); }
    Engine* operator->() const { return fEngine.load(); }
    explicit operator bool() const { return fEngine.load() != nullptr; }
    // Takes ownership of a new engine; the last one must have been deleted.
    void set(Engine* engine) { fEngine.store(engine); }

    // Waits for the engine's thread to end and deletes it. False when called
    // on that thread itself; the engine is then kept and retired later.
    bool deleteEngine()
    {
        Engine* engine = fEngine.load();
        if (engine == nullptr)
            return true;
        if (engine->isUpdateThread())
            return false;
        engine->waitForEnd(0xFFFFFFFF);
        fEngine.store(nullptr);
        delete engine;
        return true;
    }

    // Lets go of an engine that cannot be deleted (its own thread is the caller).
    void leave() { fEngine.store(nullptr); }

private:
    std::atomic<Engine*> fEngine{nullptr};
};
