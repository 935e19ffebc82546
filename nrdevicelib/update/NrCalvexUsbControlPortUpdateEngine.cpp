/*
 * Sends the one image of a firmware archive to a device from a pool thread. StartUpdate stores the
 * port and the archive's pointer and length, then launches the thread; handleUpdateProcess passes
 * the thread's gate and enters runUpdate, which finds the image, opens a stream on the port's
 * control interface and gives both to the protocol updater with this object as progress sink.
 * SetTaskInfo and OnProgress share the task index and count. Failures inside the transfer end up
 * as one result code, and the delegate hears the outcome after cleanup.
 */
#include "NrCalvexUsbControlPortUpdateEngine.h"

#include <exception>
#include <memory>

#include "ImageArchive.h"
#include "InStream.h"
#include "NrControlRequestIoStream.h"
#include "NrMsgPort.h"
#include "NrThreadPool.h"
#include "NrTrace.h"
#include "NrUsbControlEndpointItf.h"
#include "UUEResult.h"

NrCalvexUsbControlPortUpdateEngine::NrCalvexUsbControlPortUpdateEngine(unsigned int productId)
    : NrGenericUpdateEngine(productId), fPort(nullptr), fTaskCount(1), fTaskIndex(0)
{
}

NrCalvexUsbControlPortUpdateEngine::~NrCalvexUsbControlPortUpdateEngine()
{
    // The wait belongs in this destructor: the fields and overrides the thread uses no longer
    // exist once the base destructor runs.
    if (!isUpdateThread())
        waitForEnd(NrThreadPool::kWaitForever);
}

int NrCalvexUsbControlPortUpdateEngine::StartUpdate(void* port, const void* archive, unsigned long archiveLength)
{
    // One update per engine: a second start would change what a running
    // thread reads, so the arguments are taken only while none was started.
    return fThread.start(this, [&] {
        // The fields are stored even when the check below refuses them. The -4 gives the claim
        // back, so a later call overwrites them before a thread reads them.
        fPort = static_cast<IDevicePort*>(port);
        data = archive;
        length = archiveLength;
        // The archive readers address it with 32-bit offsets.
        if (archive == nullptr || archiveLength == 0 || port == nullptr || archiveLength > 0xFFFFFFFFul)
            return -4;
        return 0;
    });
}

bool NrCalvexUsbControlPortUpdateEngine::waitForEnd(unsigned int ms)
{
    return fThread.waitForEnd(ms);
}

bool NrCalvexUsbControlPortUpdateEngine::isUpdateThread()
{
    return fThread.isCurrent();
}

void NrCalvexUsbControlPortUpdateEngine::OnProgress(int done, int total, bool finished)
{
    if (finished)
        return;
    // Each task gets an equal share of the whole: task index 1 of 4 with 50 of 200 done gives (1 +
    // 0.25) / 4 = 0.3125. A total or count below 1 would divide by zero or turn the sign, so they
    // become 0 progress and one task.
    const float fraction = total < 1 ? 0.0f : static_cast<float>(done) / static_cast<float>(total);
    const int32_t count = fTaskCount < 1 ? 1 : fTaskCount;
    UpdateProgress((static_cast<float>(fTaskIndex) + fraction) / static_cast<float>(count));
}

void NrCalvexUsbControlPortUpdateEngine::OnProgressMsg(const char* message)
{
    _NrTrace("%s\n", message ? message : "");
}

void NrCalvexUsbControlPortUpdateEngine::SetTaskInfo(int index, int count)
{
    fTaskIndex = index;
    fTaskCount = count;
}

int NrCalvexUsbControlPortUpdateEngine::handleUpdateProcess()
{
    // On false the start has failed and its caller may already be deleting the engine, so this
    // path returns without touching a member or the delegate.
    if (!fThread.passGate())
        return -1;
    return runUpdate();
}

int NrCalvexUsbControlPortUpdateEngine::runUpdate()
{
    UpdateProgress(0.0f);
    _NrTrace("update-- NrCalvexUsbControlPortUpdateEngine::UpdateProc() - top\n");
    if (delegate)
        delegate->firmwareUpdateStateChange(kUpdateStarted);
    if (fPort == nullptr) {
        if (delegate)
            delegate->firmwareUpdateStateChange(kUpdateFailed);
        return -1;
    }

    NrArray<DataInfo> chunks(8);
    Header header = Header();
    const unsigned char* image = nullptr;
    unsigned char* inflated = nullptr; // only a compressed image has a copy of its own
    unsigned int imageLength = 0;
    std::unique_ptr<NrControlRequestIoStream> stream;
    int result = -1;

    try {
        if (LendSingleImage(chunks, header, image, imageLength, inflated) < 0)
            throw -1;
        const DataInfo descriptor = chunks.get(0);
        // The sum is taken in 64 bits because 32 could wrap: offset 0xFFFFFFF0 plus length 0x20
        // would become 0x10 and pass.
        if (static_cast<uint64_t>(descriptor.offset) + descriptor.length > imageLength) {
            _NrTrace("update-- flash image descriptor (offset %u, length %u) lies outside the image of %u bytes\n",
                     descriptor.offset, descriptor.length, imageLength);
            throw -1;
        }

        NrUsbControlEndpointItf* control = static_cast<NrUsbControlEndpointItf*>(fPort->getUnderlyingPort());
        if (control == nullptr) {
            _NrTrace("update-- the update port has no control interface\n");
            throw -1;
        }
        stream.reset(new NrControlRequestIoStream);
        int r = stream->initialize(control);
        if (r < 0)
            throw r;
        if ((r = stream->open()) < 0)
            throw r;

        NrUUE::PlatformMemoryInStream in(image + descriptor.offset, descriptor.length);
        in.setLending(true);
        NrUUE::ImageArchive archive;
        archive.ReadFromStream(in);

        NrUUE::UpdateEngine::UpdateOptions options;
        options.force = true;
        options.requestFlag = true;
        options.allowRestricted = true;
        options.allowType7 = true;
        options.maxChunkBytes = kMaxChunkBytes;
        NrUUE::IOStreamUpdateEngine updater;
        NrUUE::UUEResult done = updater.DoUpdates(archive, stream->ioStream(), options, this);
        // A failure the updater returns is rethrown so that it takes the same cleanup path as the
        // others and keeps its code.
        if (done.failed())
            throw NrUUE::UUEResultEx(done);
        result = 0;
    } catch (int code) {
        result = code;
        _NrTrace("update-- Update FAILED, NrErr %d\n", result);
    } catch (const NrUUE::Exception& e) {
        result = -1;
        _NrTrace("update-- Update FAILED, NrUUE::Exception %s\n", e.what());
    } catch (const std::exception&) {
        result = -1;
        _NrTrace("update-- Update FAILED, std::exception %d\n", result);
    } catch (const NrUUE::UUEResultEx& e) {
        result = e.code;
        _NrTrace("update-- Update FAILED, NrUUE::UUEResultEx %d\n", result);
    } catch (...) {
        result = -1;
        _NrTrace("update-- Update FAILED, ... %d\n", result);
    }

    // The stream may exist without having opened, since it is created before initialize and open
    // can fail. It is closed, and the inflated copy freed, before the delegate hears the end.
    if (stream) {
        stream->close();
        stream.reset();
    }
    delete[] inflated;
    if (delegate)
        delegate->firmwareUpdateStateChange(result >= 0 ? kUpdateComplete : kUpdateFailed);
    return result;
}
