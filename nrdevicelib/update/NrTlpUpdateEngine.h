#pragma once

// Writes a flash archive into a Quarion floor or rack unit over a stream of
// the messaging stack that the device has switched into update mode. The
// update runs on a thread of the messaging stack's own primitives and
// reports through a plain callback with a user pointer.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "NrArray.h"
#include "NrGenericUpdateEngine.h"
#include "Thread.h"
#include "UpdateEngine.h"

struct MsgPort_Stream;

// event, progress, code, user.
typedef void (*NrTlpUpdateCallback)(int event, float progress, int code, void* user);

enum {
    kTlpUpdateNotStarted = 0,
    kTlpUpdateStarted = 1,
    kTlpUpdateProgress = 2,
    kTlpUpdateCancelled = 3,
    kTlpUpdateFailed = 4,
    kTlpUpdateComplete = 5,
};

class NrTlpUpdateEngine;

class VesperProgressGlue : public NrUUE::IProgress {
public:
    explicit VesperProgressGlue(NrTlpUpdateEngine* engine) : taskCount(1), taskIndex(0), engine(engine) {}
    virtual ~VesperProgressGlue() {}

    void OnProgress(int done, int total, bool finished) override;
    void OnProgressState(int) override {}
    void OnProgressMsg(const char* message) override;
    void SetTaskInfo(int index, int count) override
    {
        taskIndex = index;
        taskCount = count;
    }

    int32_t taskCount;
    int32_t taskIndex;
    NrTlpUpdateEngine* engine; // not owned
};

class NrTlpUpdateEngine {
public:
    static constexpr unsigned int kHostNodeAddress = 0x2000;
    static constexpr int kMaxChunkBytes = 32768;

    // Takes a reference on the process-wide messaging router.
    explicit NrTlpUpdateEngine(unsigned int productId);
    // A running update is cancelled and waited for first (its stream is
    // aborted so that no read blocks), then the reference goes.
    ~NrTlpUpdateEngine();

    NrTlpUpdateEngine(const NrTlpUpdateEngine&) = delete;
    NrTlpUpdateEngine& operator=(const NrTlpUpdateEngine&) = delete;

    int StartUpdate(MsgPort_Stream* stream, NrTlpUpdateCallback callback, void* user, const void* data,
                    unsigned long length);
    int FinishUpdate();
    int CleanupUpdate();
    int CancelUpdate();
    void UpdateProgress(float progress);
    int ReadFlashImage(const void* data, unsigned long length, Header& header, NrArray<DataInfo>& chunks,
                       unsigned char*& image, unsigned int& imageLength);

    int UpdateProc();
    static long UpdateThreadProc(void* argument);

    // True once CancelUpdate was called: a 0x80000009 end was asked for,
    // not a refusal of the device.
    bool wasCancelRequested() const { return fCancelRequested.load(); }
    // True once the update thread has ended (at once when none ran); ms
    // 0xFFFFFFFF waits for ever.
    bool waitForEnd(unsigned ms);
    bool running();

    // Start time of the duration line, for tests of its text.
    static void traceDuration(long long elapsedMs);

private:
    struct Done {
        std::mutex lock;
        std::condition_variable ended;
        bool finished = false;
        bool started = false;
        std::thread::id updateThread; // set by the update thread when it begins
    };
    struct ThreadArg {
        NrTlpUpdateEngine* engine;
        std::shared_ptr<Done> done;
    };
    void report(int event, float progress, int code);

    std::mutex fLock;         // guards fStream and fThread across threads
    MsgPort_Stream* fStream;  // not owned; forgotten when the update ends
    unsigned int fProductId;
    NrTlpUpdateCallback fCallback;
    void* fUser;
    const void* fData; // not owned
    unsigned long fLength;
    Thread fThread;
    bool fRouterTaken;
    std::shared_ptr<Done> fDone;
    std::atomic<bool> fCancelRequested;
    NrUUE::IOStreamUpdateEngine fUpdater;
};
