/*
 * Writes one flash archive to a device over a messaging stream, on a thread of its own, and tells
 * the client through a callback. StartUpdate keeps the arguments and starts UpdateThreadProc,
 * which runs UpdateProc; that reads the archive, checks it against the product and hands it to
 * fUpdater. Progress comes back from fUpdater through VesperProgressGlue and UpdateProgress to
 * report. The Done block is shared by engine and thread, so the thread can still mark its end
 * after the client has deleted the engine from the final report. Once an update has started, the
 * engine takes no second one.
 */
#include "NrTlpUpdateEngine.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <new>

#include "ImageArchive.h"
#include "InStream.h"
#include "KvTlpMessaging.h"
#include "MsgStreamPort.h"
#include "NrTrace.h"
#include "UUEResult.h"

// Gives each task an equal share of the whole range. With taskIndex 1, taskCount 2 and 50 of 200
// done, the value is (0.25 + 1) / 2 = 0.625. A call with finished set is dropped, so the end
// reaches the client only as the final event of UpdateProc.
void VesperProgressGlue::OnProgress(int done, int total, bool finished)
{
    if (finished || !engine)
        return;
    // A total below 1 counts as no progress and a task count below 1 as one task, so neither
    // division has a zero divisor.
    float fraction = total < 1 ? 0.0f : static_cast<float>(done) / static_cast<float>(total);
    int count = taskCount < 1 ? 1 : taskCount;
    engine->UpdateProgress((fraction + static_cast<float>(taskIndex)) / static_cast<float>(count));
}

void VesperProgressGlue::OnProgressMsg(const char* message)
{
    _NrTrace("%s\n", message ? message : "");
}

NrTlpUpdateEngine::NrTlpUpdateEngine(unsigned int productId)
    : fStream(nullptr), fProductId(productId), fCallback(nullptr), fUser(nullptr), fData(nullptr), fLength(0),
      fThread(nullptr), fRouterTaken(false), fDone(std::make_shared<Done>()), fCancelRequested(false)
{
    fRouterTaken = KvTlpMessaging_Init(kHostNodeAddress) == 0;
}

NrTlpUpdateEngine::~NrTlpUpdateEngine()
{
    // Deleted from its own report (the client started the next update from
    // its final notification): the thread must not wait for itself. Its
    // handle may already be gone (CleanupUpdate), so the thread is known by id.
    bool ownThread = false;
    {
        std::lock_guard<std::mutex> hold(fDone->lock);
        ownThread = fDone->started && !fDone->finished && fDone->updateThread == std::this_thread::get_id();
    }
    if (!ownThread && running()) {
        CancelUpdate();
        std::lock_guard<std::mutex> hold(fLock);
        if (fStream)
            MsgPort_Stream_Abort(fStream);
    }
    if (!ownThread)
        waitForEnd(0xFFFFFFFF);
    {
        // On its own thread this detaches it, which then ends by itself.
        std::lock_guard<std::mutex> hold(fLock);
        if (fThread)
            Thread_Destroy(&fThread);
    }
    if (fRouterTaken)
        KvTlpMessaging_Destroy();
}

// Holds from just before Thread_Start until the thread has marked its end, so it is still true
// while the client handles the final report.
bool NrTlpUpdateEngine::running()
{
    std::lock_guard<std::mutex> hold(fDone->lock);
    return fDone->started && !fDone->finished;
}

// The predicate is tested under the lock, so an end that came before the call is not missed and a
// spurious wakeup does not count as one. On a timeout the result is the predicate's last value.
// Called for ever on the update thread it would never return, since that thread sets finished only
// after UpdateProc.
bool NrTlpUpdateEngine::waitForEnd(unsigned ms)
{
    std::unique_lock<std::mutex> hold(fDone->lock);
    auto over = [this] { return !fDone->started || fDone->finished; };
    if (ms == 0xFFFFFFFF) {
        fDone->ended.wait(hold, over);
        return true;
    }
    return fDone->ended.wait_for(hold, std::chrono::milliseconds(ms), over);
}

// Runs on the caller's thread for kTlpUpdateNotStarted and on the update thread for the events of
// UpdateProc. Without a callback the event is dropped.
void NrTlpUpdateEngine::report(int event, float progress, int code)
{
    if (fCallback)
        fCallback(event, progress, code, fUser);
}

// The archive is not copied: data must stay valid until the update has ended. A start that fails
// is reported with -1 for a missing stream or archive, -2 when Thread_Init fails and -3 when the
// argument or the thread cannot be made.
int NrTlpUpdateEngine::StartUpdate(MsgPort_Stream* stream, NrTlpUpdateCallback callback, void* user,
                                   const void* data, unsigned long length)
{
    {
        std::lock_guard<std::mutex> hold(fLock);
        fStream = stream;
    }
    fCallback = callback;
    fUser = user;
    fData = data;
    fLength = length;
    if (!stream || !data || length == 0) {
        report(kTlpUpdateNotStarted, 0.0f, -1);
        return 0;
    }
    {
        std::lock_guard<std::mutex> hold(fDone->lock);
        if (fDone->started) // one update per engine
            return -1;
    }
    int r = Thread_Init(&fThread, nullptr);
    if (r != 0) {
        report(kTlpUpdateNotStarted, 0.0f, -2);
        return r;
    }
    ThreadArg* arg = new (std::nothrow) ThreadArg{this, fDone};
    {
        // Set before Thread_Start: if it were set afterwards, a waitForEnd in between would take
        // the running update for one that never began. A failed start takes it back below.
        std::lock_guard<std::mutex> hold(fDone->lock);
        fDone->started = arg != nullptr;
    }
    if (!arg || Thread_Start(&fThread, UpdateThreadProc, arg) != 0) {
        {
            std::lock_guard<std::mutex> hold(fDone->lock);
            fDone->started = false;
        }
        // The thread owns the argument once it runs and frees it itself; here no thread has taken
        // it.
        delete arg;
        Thread_Destroy(&fThread);
        report(kTlpUpdateNotStarted, 0.0f, -3);
        return -1;
    }
    return 0;
}

long NrTlpUpdateEngine::UpdateThreadProc(void* argument)
{
    ThreadArg* arg = static_cast<ThreadArg*>(argument);
    if (!arg)
        return 0;
    // This copy keeps the Done block alive to the end of the function, even when the engine, which
    // holds the other reference, is deleted inside UpdateProc.
    std::shared_ptr<Done> done = arg->done;
    NrTlpUpdateEngine* engine = arg->engine;
    delete arg;
    {
        std::lock_guard<std::mutex> hold(done->lock);
        done->updateThread = std::this_thread::get_id();
    }
    if (engine)
        engine->UpdateProc();
    // The engine may go once this is seen; nothing of it is touched after.
    std::lock_guard<std::mutex> hold(done->lock);
    done->finished = true;
    done->ended.notify_all();
    return 0;
}

int NrTlpUpdateEngine::FinishUpdate()
{
    std::lock_guard<std::mutex> hold(fLock);
    if (!fThread)
        return -1;
    // Refused at once on the update thread itself, without asking the
    // platform to join a thread with itself.
    if (Thread_GetCurrent() == &fThread)
        return EDEADLK;
    return Thread_Join(&fThread, -1, nullptr);
}

int NrTlpUpdateEngine::CleanupUpdate()
{
    {
        std::lock_guard<std::mutex> hold(fLock);
        if (fThread)
            Thread_Destroy(&fThread);
    }
    fData = nullptr;
    fLength = 0;
    return 0;
}

int NrTlpUpdateEngine::CancelUpdate()
{
    // Stored before the updater is told, so that wasCancelRequested already answers true when the
    // resulting cancelled event arrives.
    fCancelRequested.store(true);
    fUpdater.Cancel();
    return 0;
}

void NrTlpUpdateEngine::UpdateProgress(float progress)
{
    report(kTlpUpdateProgress, progress, 0);
}

int NrTlpUpdateEngine::ReadFlashImage(const void* data, unsigned long length, Header& header,
                                      NrArray<DataInfo>& chunks, unsigned char*& image, unsigned int& imageLength)
{
    NrGenericUpdateEngine reader(fProductId);
    return reader.ReadFlashImage(data, length, header, chunks, image, imageLength);
}

void NrTlpUpdateEngine::traceDuration(long long elapsedMs)
{
    // Parts of a second are cut off: 125900 ms becomes 125 s and prints as 2 minutes, 5 seconds.
    long long seconds = elapsedMs / 1000;
    _NrTrace("update-- duration: %d minutes, %d seconds\n", static_cast<int>(seconds / 60),
             static_cast<int>(seconds % 60));
}

// Steps inside the try block signal failure by throwing, and the handlers reduce whatever arrives
// to one result code. That code alone decides about the stream and the final event, so a new step
// needs only to throw to be reported.
int NrTlpUpdateEngine::UpdateProc()
{
    _NrTrace("update-- NrTlpUpdateEngine::UpdateProc() - top\n");
    report(kTlpUpdateStarted, 0.0f, 0);
    MsgPort_Stream* stream = nullptr;
    {
        std::lock_guard<std::mutex> hold(fLock);
        stream = fStream;
    }
    if (!stream) {
        report(kTlpUpdateFailed, 0.0f, -30);
        return -30;
    }
    int result = 0;
    NrArray<DataInfo> chunks(8, 8);
    const unsigned char* image = nullptr;
    unsigned char* inflated = nullptr; // only a compressed image has a copy of its own
    unsigned int imageLength = 0;
    bool timed = false;
    std::chrono::steady_clock::time_point start;
    try {
        Header header;
        // The image and its words are read where they lie in the device's copy of the archive.
        NrGenericUpdateEngine reader(fProductId);
        int r = reader.LendFlashImage(fData, fLength, header, chunks, image, imageLength, inflated);
        // Thrown as a plain int, so the reader's own negative code becomes the result.
        if (r < 0)
            throw r;
        if (header.productId != fProductId) {
            _NrTrace("update-- supplied flash archive id 0x%x is not for this product 0x%x\n", header.productId,
                     fProductId);
            throw -3000;
        }
        // The one image goes to the updater as a whole; an archive with none or several ends with
        // the same -3000 as a wrong product.
        if (chunks.count() != 1)
            throw -3000;
        NrUUE::InStreamGlue in(image, imageLength);
        // With lending on, the parsed archive refers to the image bytes instead of copying them.
        // Image, inflated buffer and the client's data must therefore outlive DoUpdates.
        in.setLending(true);
        NrUUE::ImageArchive archive;
        archive.ReadFromStream(in);
        VesperProgressGlue glue(this);
        // Timing begins after the archive is parsed, so an update refused before this point writes
        // no duration line.
        start = std::chrono::steady_clock::now();
        timed = true;
        NrUUE::UpdateEngine::UpdateOptions options;
        options.force = true;
        options.requestFlag = true;
        options.allowRestricted = false;
        options.allowType7 = false;
        options.maxChunkBytes = kMaxChunkBytes;
        NrUUE::UUEResult u = fUpdater.DoUpdates(archive, &stream->stream, options, &glue);
        if (u.code < 0)
            throw NrUUE::UUEResultEx(u);
        _NrTrace("update-- Update SUCCESS\n");
        result = 0;
    } catch (const NrUUE::DeviceException& e) {
        result = static_cast<int>(e.deviceResult());
        _NrTrace("update-- Update FAILED, NrUUE::DeviceException %d\n", result);
    } catch (const NrUUE::UpdateException& e) {
        result = e.code();
        _NrTrace("update-- Update FAILED, NrUUE::UpdateException %d\n", result);
        _NrTrace("update-- %s\n", e.what());
    } catch (const std::exception&) {
        // Exceptions that carry no code of their own end as -1. The handlers are tried in order,
        // so those with a code have to stand before this one.
        result = -1;
        _NrTrace("update-- Update FAILED, std::exception %d\n", result);
    } catch (const NrUUE::UUEResultEx& e) {
        result = e.code;
        _NrTrace("update-- Update FAILED, NrUUE::UUEResultEx %d\n", result);
    } catch (int e) {
        result = e;
        _NrTrace("update-- Update FAILED, NrErr %d\n", result);
    } catch (...) {
        result = -1;
        _NrTrace("update-- Update FAILED, ... %d\n", result);
    }
    if (timed)
        traceDuration(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                          .count());
    // Only a successful update closes the stream here; after a failure or a cancel the function
    // just forgets the pointer.
    if (result == 0) {
        MsgPort_Stream_Abort(stream);
        MsgPort_Stream_Close(stream);
    }
    {
        // From here the destructor finds no stream and does not abort one this update has let go.
        std::lock_guard<std::mutex> hold(fLock);
        fStream = nullptr;
    }
    _NrTrace("update-- MsgPort_Stream_Close() completed\n");
    // Freed only now because the parsed archive pointed into it; that archive went out of scope
    // with the try block. It is null for an image that was not compressed, and delete[] accepts
    // that.
    delete[] inflated;
    image = nullptr;
    // The report is the last use of the engine: the device may release it from here.
    if (fCallback) {
        // Tested before the general failure, which would otherwise also catch the cancel code.
        if (result == NrUUE::kUUE_Cancelled) {
            _NrTrace("update-- signalling kUpdateCancelled\n");
            report(kTlpUpdateCancelled, 0.0f, result);
        } else if (result != 0) {
            _NrTrace("update-- signalling kUpdateFailed\n");
            report(kTlpUpdateFailed, 0.0f, result);
        } else {
            _NrTrace("update-- signalling kUpdateComplete\n");
            report(kTlpUpdateComplete, 0.0f, 0);
        }
    }
    return result;
}
