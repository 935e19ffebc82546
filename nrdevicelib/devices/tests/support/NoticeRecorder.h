#pragma once

// The notification recorder and update-end waiter that the device tests and
// benches share. Header-only, so the benches (built without SUPPORT) use it too.
// Named apart from TestDevice.h's Notice/Recorder: both link into one binary.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NrDeviceLib.h"

struct RecordedNotice {
    DEVHANDLE handle;
    std::string name;
    NrVariant payload;
    std::thread::id thread;
};

class NoticeRecorder : public INrDeviceLibNotificationDelegate {
public:
    using Hook = std::function<void(DEVHANDLE, const std::string&, const NrVariant&)>;

    void handleNrDeviceLibNotification(DEVHANDLE device, const NrString& name, const NrVariant& payload,
                                       void*) override
    {
        Hook hook;
        {
            std::lock_guard<std::mutex> hold(fLock);
            fNotices.push_back(RecordedNotice{device, name.getChars(), payload, std::this_thread::get_id()});
            fChanged.notify_all();
            hook = fHook;
            fHookCalls += hook ? 1 : 0;
        }
        // Outside the lock, so the hook may call back into the library.
        if (hook) {
            ++tHookDepth;
            hook(device, name.getChars(), payload);
            --tHookDepth;
            std::lock_guard<std::mutex> hold(fLock);
            --fHookCalls;
            fChanged.notify_all();
        }
    }
    std::vector<RecordedNotice> notices()
    {
        std::lock_guard<std::mutex> hold(fLock);
        return fNotices;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(fLock);
        fNotices.clear();
    }
    size_t count(const char* name)
    {
        std::lock_guard<std::mutex> hold(fLock);
        size_t c = 0;
        for (const RecordedNotice& n : fNotices)
            c += n.name == name;
        return c;
    }
    bool waitFor(const char* name, unsigned ms = 20000)
    {
        return waitUntil(ms, [&](const RecordedNotice& n) { return n.name == name; });
    }
    // Not an overload of waitFor: a handle would pass for a time there.
    bool waitForOn(const char* name, DEVHANDLE handle, unsigned ms = 20000)
    {
        return waitUntil(ms, [&](const RecordedNotice& n) { return n.name == name && n.handle == handle; });
    }
    // The first DeviceUpdateFinished or DeviceUpdateFailed.
    bool waitForEnd(unsigned ms = 30000)
    {
        return waitUntil(ms, [](const RecordedNotice& n) {
            return n.name == "DeviceUpdateFinished" || n.name == "DeviceUpdateFailed";
        });
    }
    // Runs on the notifying thread after the notice is recorded. Once this
    // returns, no call of the last hook runs on another thread: a hook may
    // use the test's locals, which go once the test has put its hook away.
    void setHook(Hook hook)
    {
        Hook last;
        std::unique_lock<std::mutex> hold(fLock);
        last.swap(fHook);
        fHook = std::move(hook);
        fChanged.wait(hold, [this] { return fHookCalls == tHookDepth; });
    }

private:
    bool waitUntil(unsigned ms, const std::function<bool(const RecordedNotice&)>& match)
    {
        std::unique_lock<std::mutex> hold(fLock);
        return fChanged.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            for (const RecordedNotice& n : fNotices)
                if (match(n))
                    return true;
            return false;
        });
    }

    std::mutex fLock;
    std::condition_variable fChanged;
    std::vector<RecordedNotice> fNotices;
    Hook fHook;
    int fHookCalls = 0; // hook calls running, guarded by fLock
    // Hook calls on this thread, so that a hook that replaces the hook does
    // not wait for itself.
    static inline thread_local int tHookDepth = 0;
};

// Waits for each update's end; for the benches, which want no record.
class UpdateEndWaiter : public INrDeviceLibNotificationDelegate {
public:
    void handleNrDeviceLibNotification(DEVHANDLE, const NrString& name, const NrVariant&, void*) override
    {
        if (name == "DeviceUpdateFinished" || name == "DeviceUpdateFailed") {
            std::lock_guard<std::mutex> hold(fLock);
            fEnded = true;
            fFailed = name == "DeviceUpdateFailed";
            fChanged.notify_all();
        }
    }
    // True when the update finished rather than failed.
    bool wait()
    {
        std::unique_lock<std::mutex> hold(fLock);
        fChanged.wait(hold, [this] { return fEnded; });
        fEnded = false;
        return !fFailed;
    }

private:
    std::mutex fLock;
    std::condition_variable fChanged;
    bool fEnded = false;
    bool fFailed = false;
};

// The library's listed handles, in its order.
inline std::vector<DEVHANDLE> connectedHandles(INrDeviceLib* lib)
{
    NrArray<unsigned int> handles;
    lib->getConnectedDevices(handles);
    std::vector<DEVHANDLE> out;
    for (unsigned i = 0; i < handles.count(); ++i)
        out.push_back(handles.get(i));
    return out;
}

// Polls for what another thread makes true, until it holds or the bound
// passes; the bound only fails a test, it decides nothing.
inline bool eventually(const std::function<bool()>& holds, unsigned ms = 20000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A client thread that reads a unit's information and its parts in a loop,
// as the window does while the unit changes under it; each answer is
// checked, and the first that fails the check is kept as text.
class InfoReader {
public:
    using Check = std::function<bool(const NrVariant& info, const NrVariant& parts)>;

    InfoReader(INrDeviceLib* lib, DEVHANDLE handle, Check check)
        : fLib(lib), fHandle(handle), fCheck(std::move(check)), fThread([this] { run(); })
    {
    }
    ~InfoReader() { stop(); }
    InfoReader(const InfoReader&) = delete;
    InfoReader& operator=(const InfoReader&) = delete;

    // True once the thread has read at least once.
    bool started() { return eventually([this] { return fReads.load() > 0; }); }
    void stop()
    {
        fStop = true;
        if (fThread.joinable())
            fThread.join();
    }
    int failed() const { return fFailed.load(); }
    std::string firstFailure()
    {
        std::lock_guard<std::mutex> hold(fLock);
        return fFirstFailure;
    }

private:
    static std::string text(const NrVariant& value)
    {
        const NrString* s = value.getString();
        return s ? s->getChars() : "(none)";
    }
    void run()
    {
        while (!fStop) {
            NrVariant info;
            fLib->getDeviceInfo(fHandle, info);
            NrVariant parts;
            fLib->getDeviceCompositeInfo(fHandle, parts);
            if (!fCheck(info, parts) && fFailed++ == 0) {
                std::lock_guard<std::mutex> hold(fLock);
                fFirstFailure = text(info["DeviceModel"]) + " / " + text(info["DeviceName"]) + " / "
                    + text(info["DeviceOfficialName"]) + " / " + text(info["DeviceFirmwareVersionString"]) + " / "
                    + std::to_string(info["DeviceMidiId"].getUInt32()) + " / parts "
                    + std::to_string(parts.getCount());
            }
            ++fReads;
        }
    }

    INrDeviceLib* fLib;
    DEVHANDLE fHandle;
    Check fCheck;
    std::atomic<bool> fStop{false};
    std::atomic<int> fReads{0};
    std::atomic<int> fFailed{0};
    std::mutex fLock;
    std::string fFirstFailure; // guarded by fLock
    std::thread fThread;       // last: it starts once the rest is made
};

// Ends a library that a test started (nothing when there is none), quiet first
// so no notice reaches a recorder that is going away.
inline void stopLibrary(INrDeviceLib*& lib)
{
    if (!lib)
        return;
    lib->setNotificationDelegate(nullptr, nullptr);
    lib->terminate();
    NrDeviceLib::DestroyDeviceLib(lib);
    lib = nullptr;
}
