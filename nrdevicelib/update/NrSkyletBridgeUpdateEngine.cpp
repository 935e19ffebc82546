/*
 * Runs a firmware update on its own thread over two borrowed ports, leaving image order, progress
 * weights and the expected logic code to derived classes. StartUpdate takes the arguments and
 * starts the thread; handleUpdateProcess then checks the archive's product and descriptor count,
 * extracts the image and hands it to runOrder. A derived order can use logicStep, which reopens
 * the serial port, bounds the descriptor and passes its bytes to updateCpld. The programmer's
 * progress comes back through a static callback into fLogicFraction, and report() passes the
 * weighted total to the delegate.
 */
#include "NrSkyletBridgeUpdateEngine.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "CYPRESS_BRIDGE.h"
#include "MACHXO2_I2C.h"
#include "NrCySerialMsgPort.h"
#include "NrThreadPool.h"
#include "NrTrace.h"
#include "NrUsbControlEndpointMsgPort.h"

// The borrowed chip and device pointers start null; updateCpld needs fCpld set before it runs and
// returns -9202 without it.
NrSkyletBridgeUpdateEngine::NrSkyletBridgeUpdateEngine(unsigned int productId, const char* className,
                                                       unsigned descriptors)
    : NrGenericUpdateEngine(productId), fClassName(className), fDescriptors(descriptors), fSerialPort(nullptr),
      fControlPort(nullptr), fDevice(nullptr), fAddressA(0), fAddressB(0), fStatus(nullptr), fCpld(nullptr),
      fBridge(nullptr), fLogicFile(), fLogicFlagsSet(0), fLogicFraction(0.0f)
{
}

NrSkyletBridgeUpdateEngine::~NrSkyletBridgeUpdateEngine()
{
    // Waiting on the update thread would mean waiting for its own end, so the wait is skipped
    // there.
    if (!isUpdateThread())
        waitForEnd(NrThreadPool::kWaitForever);
}

int NrSkyletBridgeUpdateEngine::StartUpdate(void* serialPort, void* controlPort, const void* archive,
                                            unsigned long archiveLength)
{
    // One update per engine: a second start would change what a running
    // thread reads, so the arguments are taken only while none was started.
    return fThread.start(this, [&] {
        // Refused arguments return -4 before any member is written.
        if (!serialPort || !controlPort || !archive || archiveLength == 0 || archiveLength > 0xFFFFFFFFul)
            return -4;
        fSerialPort = static_cast<NrCySerialMsgPort*>(serialPort);
        fControlPort = static_cast<NrUsbControlEndpointMsgPort*>(controlPort);
        data = archive;
        length = archiveLength;
        return 0;
    });
}

bool NrSkyletBridgeUpdateEngine::waitForEnd(unsigned int ms)
{
    return fThread.waitForEnd(ms);
}

bool NrSkyletBridgeUpdateEngine::isUpdateThread()
{
    return fThread.isCurrent();
}

// Maps a step and its partial work onto 0 to 1: step 2 of 4 with 50 of 100 done gives 0.5 + 0.5 /
// 4 = 0.625. Zero steps keep the old value, and a zero total counts the step's start only, so
// neither divides by zero.
float NrSkyletBridgeUpdateEngine::stepFraction(float old, unsigned char step, unsigned char steps, unsigned int done,
                                               unsigned int total)
{
    if (steps == 0)
        return old;
    float fraction = static_cast<float>(step) / static_cast<float>(steps);
    if (total != 0)
        fraction += (static_cast<float>(done) / static_cast<float>(total)) / static_cast<float>(steps);
    return fraction;
}

void NrSkyletBridgeUpdateEngine::report()
{
    if (delegate)
        delegate->firmwareUpdateProgress(weightedProgress());
}

// The argument is ignored: the delegate gets weightedProgress(), which covers the whole update and
// not one image.
void NrSkyletBridgeUpdateEngine::UpdateProgress(float)
{
    report();
}

// The context is the engine itself, passed as this by updateCpld.
void NrSkyletBridgeUpdateEngine::MachXO2ProgressReport(void* context, unsigned char step, unsigned char steps,
                                                       unsigned int done, unsigned int total)
{
    if (context)
        static_cast<NrSkyletBridgeUpdateEngine*>(context)->handleMachXO2ProgressReport(step, steps, done, total);
}

void NrSkyletBridgeUpdateEngine::handleMachXO2ProgressReport(unsigned char step, unsigned char steps,
                                                             unsigned int done, unsigned int total)
{
    // Stored before report(), so a weightedProgress() that reads the fraction sees the new value.
    fLogicFraction = stepFraction(fLogicFraction, step, steps, done, total);
    report();
}

void NrSkyletBridgeUpdateEngine::setupLogicFlags()
{
    fLogicFlagsSet = logicFlags();
}

int NrSkyletBridgeUpdateEngine::validateLogicFile()
{
    return fLogicFile.logicHead[1] == logicCode() ? 0 : -9200;
}

int NrSkyletBridgeUpdateEngine::updateCpld(const unsigned char* image, unsigned int imageLength)
{
    // FillLogicFile is given no length, so the header must be known to fit before the call.
    if (!image || imageLength < kLogicFileHeaderSize)
        return -9200;
    FillLogicFile(fLogicFile, image);
    // Checks the header just filled in, so an image for other hardware is refused before the
    // programmer is called.
    if (validateLogicFile() != 0)
        return -9200;
    setupLogicFlags();
    if (!fCpld
        || !fCpld->Update(MachXO2ProgressReport, this, fLogicFlagsSet, fStatus, &fLogicFile,
                          image + kLogicFileHeaderSize, imageLength - kLogicFileHeaderSize))
        return -9202;
    return 0;
}

bool NrSkyletBridgeUpdateEngine::descriptorBytes(const unsigned char* image, unsigned int imageLength,
                                                 const DataInfo& d, unsigned headerSize,
                                                 const unsigned char*& bytes, unsigned int& bytesLength)
{
    // The sum is taken in 64 bits: offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32
    // bits and pass the check. On failure the output arguments stay untouched.
    if (static_cast<uint64_t>(d.offset) + d.length > imageLength || d.length < headerSize) {
        _NrTrace("update-- flash image descriptor (offset %u, length %u) does not hold an image in the %u bytes\n",
                 d.offset, d.length, imageLength);
        return false;
    }
    bytes = image + d.offset;
    bytesLength = d.length;
    return true;
}

bool NrSkyletBridgeUpdateEngine::reopenSerialPort()
{
    fSerialPort->close();
    fControlPort->close();
    // With the default times, ten failed tries add up to two seconds of pauses, besides the time
    // the opens take. The control port stays closed either way.
    for (unsigned i = 0; i < fTimes.reopenTries; ++i) {
        _NrTrace("%s::handleUpdateProcess() : waiting for pCySerialPort to recognize device and open, iteration "
                 "%d\n",
                 fClassName, static_cast<int>(i));
        if (fSerialPort->open() == 0)
            return true;
        NrThreadPool::sleep(fTimes.reopenPauseMs);
    }
    return false;
}

bool NrSkyletBridgeUpdateEngine::logicStep(const unsigned char* image, unsigned int imageLength, const DataInfo& d)
{
    std::printf("logic image size %d\n", static_cast<int>(d.length));
    std::fflush(stdout);
    if (!reopenSerialPort())
        return false;
    const unsigned char* bytes = nullptr;
    unsigned int bytesLength = 0;
    // updateCpld runs only once descriptorBytes has set the pointer and length.
    if (!descriptorBytes(image, imageLength, d, kLogicFileHeaderSize, bytes, bytesLength)
        || updateCpld(bytes, bytesLength) != 0) {
        _NrTrace("update-- updateCpld() failed\n");
        return false;
    }
    return true;
}

// Makes one attempt without a pause, and leaves the serial port closed whatever the result.
bool NrSkyletBridgeUpdateEngine::reopenControlPort()
{
    fSerialPort->close();
    fControlPort->close();
    return fControlPort->open() == 0;
}

int NrSkyletBridgeUpdateEngine::handleUpdateProcess()
{
    // A thread that does not pass the gate leaves before it touches the ports or tells the
    // delegate anything.
    if (!fThread.passGate())
        return -1;
    const auto start = std::chrono::steady_clock::now();
    fLogicFraction = 0.0f;
    report();
    _NrTrace("update-- %s::UpdateProc() - top\n", fClassName);
    if (delegate)
        delegate->firmwareUpdateStateChange(kUpdateStarted);
    if (!fSerialPort || !fControlPort) {
        if (delegate)
            delegate->firmwareUpdateStateChange(kUpdateFailed);
        return -1;
    }

    NrArray<DataInfo> chunks(8);
    Header header = Header();
    // Declared outside the try so that the buffer can still be freed after an exception.
    unsigned char* rawImage = nullptr;
    unsigned int imageLength = 0;
    bool ok = false;
    try {
        // An archive that cannot be read keeps product 0 and is refused here.
        getArchiveHeader(data, length, header);
        if (header.productId != productId) {
            _NrTrace("update-- supplied flash archive id 0x%x is not for this product 0x%x\n", header.productId,
                     productId);
        } else if (getChunkHeaders(data, length, chunks) < 0) {
            // runOrder is reached only with exactly fDescriptors entries, so a derived order can
            // index up to that count.
            _NrTrace("update-- Failed to get the chunk headers\n");
        } else if (chunks.count() != fDescriptors) {
            _NrTrace("update-- incorrect number of flash images (%d) in this archive\n",
                     static_cast<int>(chunks.count()));
        } else {
            ListChunkHeaders(chunks);
            if (getArchiveImage(data, length, header, rawImage, imageLength) < 0) {
                _NrTrace("update-- failed to get the image\n");
            } else if (!rawImage || imageLength == 0) {
                _NrTrace("update-- invalid image\n");
            } else {
                ok = runOrder(rawImage, imageLength, chunks);
            }
        }
        if (!ok)
            _NrTrace("update-- Update FAILED, NrErr %d\n", -1);
    } catch (...) {
        ok = false;
        _NrTrace("update-- Update FAILED, ... %d\n", -1);
    }
    // Takes ownership of the extracted image; null is fine when extraction was never reached.
    std::unique_ptr<unsigned char[]> release(rawImage);
    const long seconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    _NrTrace("update-- duration: %d minutes, %d seconds\n", static_cast<int>(seconds / 60),
             static_cast<int>(seconds % 60));
    // Frees the image before the delegate hears of the end, so the buffer is not held during that
    // callback.
    release.reset();
    if (delegate)
        delegate->firmwareUpdateStateChange(ok ? kUpdateComplete : kUpdateFailed);
    return ok ? 0 : -1;
}
