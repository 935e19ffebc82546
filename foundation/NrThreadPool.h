#pragma once

struct THREADINFO;

// Thread bodies given as objects.
class IThreadEntry {
public:
    virtual ~IThreadEntry() {}
    // Runs on the new thread with the user data given to create; the result
    // is the thread's exit code.
    virtual int threadEntry(void* userData) = 0;
};

// Process-wide registry that starts, cancels and joins background threads.
// Threads are named by ids that count up from 1 and are never reused in a run.
// A thread that ended stays known (with its exit code) until waitForExit or
// kill forgets it.
class NrThreadPool {
public:
    // waitForExit results besides the thread's exit code.
    enum {
        kUnknownThread = -1,
        kAlreadyWaiting = -100,
        kWaitTimedOut = -101,
        kWaitOnSelf = -102, // a thread waiting for its own end would wait for ever
    };
    static constexpr unsigned int kWaitForever = 0xFFFFFFFFu;

    NrThreadPool();
    // Forgets the remaining threads without waiting for them: an ended one is
    // reaped, one that still runs is detached and frees its own record when
    // its body returns.
    virtual ~NrThreadPool();

    NrThreadPool(const NrThreadPool&) = delete;
    NrThreadPool& operator=(const NrThreadPool&) = delete;

    static NrThreadPool* sharedInstance();
    static void globalInit();
    static void globalTerminate();

    // True when the thread was started; its id goes to threadId when given.
    // Throws eNrException 1 when the table cannot take the thread.
    bool create(int (*entry)(void*), void* userData, unsigned int* threadId = nullptr);
    bool create(IThreadEntry* entry, void* userData, unsigned int* threadId = nullptr);

    // Only sets a flag that the thread body may read with isCancelled.
    void cancel(unsigned int threadId);
    bool isCancelled(unsigned int threadId);
    bool isRunning(unsigned int threadId);

    // The exit code once the thread ended (it is then joined and forgotten),
    // kUnknownThread, kAlreadyWaiting, kWaitTimedOut or, on the thread's own
    // id, kWaitOnSelf at once. 0xFFFFFFFF waits for ever.
    int waitForExit(unsigned int threadId, unsigned int ms);

    // Ends and forgets a thread nobody waits for; its exit code is lost.
    void kill(unsigned int threadId);

    // The calling pool thread's id, 0 for any other thread.
    unsigned int getCurrentThread();

    static void sleep(unsigned int ms);
    static bool isMainThread();

    // No autorelease pools on this platform: null, and destroying does nothing.
    static void* createAutoReleasePool();
    static void destroyAutoReleasePool(void* pool);

private:
    struct IMPL;

    bool start(THREADINFO* info, bool idBeforeStart, unsigned int* threadId);
    void cleanupThread(unsigned int threadId);

    IMPL* fImpl;
};
