#include "NrThreadPool.h"

#include "NrDictionary.h"
#include "NrEvent.h"
#include "NrException.h"
#include "NrMutex.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <pthread.h>
#include <time.h>

struct THREADINFO {
    pthread_t handle{};
    unsigned int id = 0;
    IThreadEntry* entryObject = nullptr;
    int (*entryFunction)(void*) = nullptr;
    void* userData = nullptr;
    NrEvent exitEvent; // set once the body has returned
    // Written by the thread itself without the table lock.
    std::atomic<int> exitCode{0};
    std::atomic<bool> running{true};
    bool waiting = false; // guarded by the table lock
    bool cancelRequested = false; // guarded by the table lock
    // Handover for a pool destroyed while the thread runs: whichever of the
    // thread's end and the pool's destruction comes second frees the record.
    std::atomic<bool> released{false};
};

struct NrThreadPool::IMPL {
    NrMutex tableLock;
    NrDictionary<unsigned int, THREADINFO*> threads;
};

namespace {

// Never destroyed, so a thread still running at process exit finds it intact.
NrMutex& singletonLock()
{
    static NrMutex* lock = new NrMutex;
    return *lock;
}

// Built before main, so that the first sharedInstance calls never race its
// construction.
NrMutex& gSingletonLockAtStartup = singletonLock();

NrThreadPool* sharedInst = nullptr; // guarded by singletonLock

// Process-wide, so ids stay unique across pools and across globalTerminate.
std::atomic<unsigned int> gID{1};

std::atomic<bool> gMainThreadKnown{false};
std::atomic<pthread_t> gMainThread{};

unsigned int drawId()
{
    unsigned int id;
    do {
        id = gID.fetch_add(1);
    } while (id == 0); // 0 names no thread, even after the counter wraps
    return id;
}

class TableLocker {
public:
    explicit TableLocker(NrMutex& lock) : fLock(lock) { fLock.lock(); }
    ~TableLocker() { fLock.unlock(); }
    TableLocker(const TableLocker&) = delete;
    TableLocker& operator=(const TableLocker&) = delete;

private:
    NrMutex& fLock;
};

void* threadEntryProc(void* argument)
{
    THREADINFO* info = static_cast<THREADINFO*>(argument);
    // kill takes effect at once, not only at cancellation points.
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);

    int exitCode = 0;
    if (info->entryObject != nullptr)
        exitCode = info->entryObject->threadEntry(info->userData);
    else if (info->entryFunction != nullptr)
        exitCode = info->entryFunction(info->userData);

    // The body is done; a late kill must not cut the bookkeeping short.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);

    info->exitCode.store(exitCode);
    info->running.store(false);
    info->exitEvent.signal();
    if (info->released.exchange(true))
        delete info; // the pool was destroyed meanwhile and left the record to us
    return nullptr;
}

} // namespace

NrThreadPool::NrThreadPool()
    : fImpl(new IMPL)
{
}

NrThreadPool::~NrThreadPool()
{
    for (auto* node = fImpl->threads.First(); node != nullptr; node = fImpl->threads.Next(node)) {
        THREADINFO* info = node->value;
        const pthread_t handle = info->handle;
        if (info->released.exchange(true)) {
            // Its body has returned: reap the thread, then the record.
            pthread_join(handle, nullptr);
            delete info;
        } else {
            // Still running: it frees the record itself when its body returns.
            pthread_detach(handle);
        }
    }
    delete fImpl;
}

NrThreadPool* NrThreadPool::sharedInstance()
{
    NrMutex& lock = singletonLock();
    lock.lock();
    if (sharedInst == nullptr)
        sharedInst = new NrThreadPool;
    NrThreadPool* pool = sharedInst;
    lock.unlock();
    return pool;
}

void NrThreadPool::globalInit()
{
    gMainThread.store(pthread_self());
    gMainThreadKnown.store(true);
}

void NrThreadPool::globalTerminate()
{
    NrMutex& lock = singletonLock();
    lock.lock();
    delete sharedInst;
    sharedInst = nullptr;
    lock.unlock();
}

bool NrThreadPool::create(int (*entry)(void*), void* userData, unsigned int* threadId)
{
    THREADINFO* info = new (std::nothrow) THREADINFO;
    if (info == nullptr)
        return false;
    info->entryFunction = entry;
    info->userData = userData;
    return start(info, true, threadId);
}

bool NrThreadPool::create(IThreadEntry* entry, void* userData, unsigned int* threadId)
{
    THREADINFO* info = new (std::nothrow) THREADINFO;
    if (info == nullptr)
        return false;
    info->entryObject = entry;
    info->userData = userData;
    return start(info, false, threadId);
}

// The function form draws its id before the start (a failed start uses one up),
// the entry-object form only after a successful start.
bool NrThreadPool::start(THREADINFO* info, bool idBeforeStart, unsigned int* threadId)
{
    TableLocker locker(fImpl->tableLock);
    unsigned int id = idBeforeStart ? drawId() : 0;
    // The new thread may run before it is in the table; the table lock keeps
    // pool operations from seeing the gap.
    if (pthread_create(&info->handle, nullptr, threadEntryProc, info) != 0) {
        delete info;
        return false;
    }
    if (!idBeforeStart)
        id = drawId();
    info->id = id;
    try {
        fImpl->threads.SetItem(id, info);
    } catch (...) {
        // The table cannot hold it; the thread keeps running and frees its
        // own record, as for a pool destroyed under it.
        const pthread_t handle = info->handle;
        if (info->released.exchange(true)) {
            pthread_join(handle, nullptr);
            delete info;
        } else {
            pthread_detach(handle);
        }
        throw;
    }
    if (threadId != nullptr)
        *threadId = id;
    return true;
}

void NrThreadPool::cancel(unsigned int threadId)
{
    TableLocker locker(fImpl->tableLock);
    auto* node = fImpl->threads.Lookup(threadId);
    if (node != nullptr)
        node->value->cancelRequested = true;
}

bool NrThreadPool::isCancelled(unsigned int threadId)
{
    TableLocker locker(fImpl->tableLock);
    auto* node = fImpl->threads.Lookup(threadId);
    return node != nullptr && node->value->cancelRequested;
}

bool NrThreadPool::isRunning(unsigned int threadId)
{
    TableLocker locker(fImpl->tableLock);
    auto* node = fImpl->threads.Lookup(threadId);
    return node != nullptr && node->value->running.load();
}

int NrThreadPool::waitForExit(unsigned int threadId, unsigned int ms)
{
    THREADINFO* info;
    {
        TableLocker locker(fImpl->tableLock);
        auto* node = fImpl->threads.Lookup(threadId);
        if (node == nullptr)
            return kUnknownThread;
        info = node->value;
        if (pthread_equal(info->handle, pthread_self()))
            return kWaitOnSelf;
        if (info->waiting)
            return kAlreadyWaiting;
        // While this flag is set neither kill nor another waiter frees the record.
        info->waiting = true;
    }

    if (info->exitEvent.wait(ms)) {
        const int exitCode = info->exitCode.load();
        cleanupThread(threadId);
        return exitCode;
    }

    TableLocker locker(fImpl->tableLock);
    info->waiting = false;
    return kWaitTimedOut;
}

void NrThreadPool::cleanupThread(unsigned int threadId)
{
    TableLocker locker(fImpl->tableLock);
    auto* node = fImpl->threads.Lookup(threadId);
    if (node == nullptr)
        return;
    THREADINFO* info = node->value;
    fImpl->threads.Delete(node);
    pthread_join(info->handle, nullptr);
    delete info;
}

void NrThreadPool::kill(unsigned int threadId)
{
    TableLocker locker(fImpl->tableLock);
    auto* node = fImpl->threads.Lookup(threadId);
    if (node == nullptr || node->value->waiting)
        return;
    // A thread whose body already returned no longer takes a cancel request
    // but is reaped all the same.
    if (pthread_cancel(node->value->handle) == 0 || !node->value->running.load())
        cleanupThread(threadId);
}

unsigned int NrThreadPool::getCurrentThread()
{
    const pthread_t self = pthread_self();
    TableLocker locker(fImpl->tableLock);
    for (auto* node = fImpl->threads.First(); node != nullptr; node = fImpl->threads.Next(node)) {
        if (pthread_equal(node->value->handle, self))
            return node->key;
    }
    return 0;
}

void NrThreadPool::sleep(unsigned int ms)
{
    timespec remaining;
    remaining.tv_sec = static_cast<time_t>(ms / 1000u);
    remaining.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    // A signal handler does not shorten the pause.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

bool NrThreadPool::isMainThread()
{
    return gMainThreadKnown.load() && pthread_equal(gMainThread.load(), pthread_self());
}

void* NrThreadPool::createAutoReleasePool() { return nullptr; }

void NrThreadPool::destroyAutoReleasePool(void*) {}
