/*
 * Updates a receiver's two chips from one archive, on a thread of its own. StartUpdate keeps the
 * port and archive, and handleUpdateProcess passes the thread's gate and calls runUpdate, which
 * checks both images before it writes the logic device and then the microcontroller. The chip
 * programmers call back through static functions that receive the engine as a plain pointer; each
 * stores its chip's fraction, and UpdateProgress joins the two into one value for the delegate.
 * The chip objects from initialize must be set before the start, or the run ends as failed.
 */
#include "NrWirelessSkyletRxUpdateEngine.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "MACHXO2_I2C.h"
#include "NrThreadPool.h"
#include "NrTrace.h"
#include "PSOC5.h"

NrWirelessSkyletRxUpdateEngine::NrWirelessSkyletRxUpdateEngine(unsigned int productId)
    : NrGenericUpdateEngine(productId)
{
    std::memset(&fLogic, 0, sizeof fLogic);
    std::memset(&fMcu, 0, sizeof fMcu);
}

NrWirelessSkyletRxUpdateEngine::~NrWirelessSkyletRxUpdateEngine()
{
    // On the update thread this wait would be for itself and could not end, so a delegate that
    // deletes the engine from a report skips it.
    if (!fThread.isCurrent())
        fThread.waitForEnd(NrThreadPool::kWaitForever);
}

int NrWirelessSkyletRxUpdateEngine::initialize(unsigned char addressA, unsigned char addressB,
                                               DEVICE_STRUCT* status, PSOC5* psoc, MACHXO2_I2C* cpld,
                                               CyBtldr* bootloader)
{
    fAddressA = addressA;
    fAddressB = addressB;
    fStatus = status;
    fPsoc = psoc;
    fCpld = cpld;
    fBootloader = bootloader;
    return 0;
}

// Zero means that the product has no image here; both validate methods test for it, so an image
// whose code byte is 0 cannot match an unknown product.
uint8_t NrWirelessSkyletRxUpdateEngine::hardwareCode() const
{
    switch (productId) {
    case 0x190100:
        return 4;
    case 0x190101:
        return 5;
    default:
        return 0;
    }
}

int NrWirelessSkyletRxUpdateEngine::StartUpdate(void* port, const void* archive, unsigned long archiveLength)
{
    // One update per engine: the arguments are taken only while none was started.
    return fThread.start(this, [&] {
        // The upper bound matters where unsigned long has 64 bits: an archive beyond the 32-bit
        // range is refused instead of having its length cut later.
        if (port == nullptr || archive == nullptr || archiveLength == 0 || archiveLength > 0xFFFFFFFFul)
            return -4;
        fPort = static_cast<IDevicePort*>(port);
        data = archive;
        length = archiveLength;
        return 0;
    });
}

int NrWirelessSkyletRxUpdateEngine::handleUpdateProcess()
{
    if (!fThread.passGate())
        return -1;
    return runUpdate();
}

// Each step covers an equal part of the chip's range, and done/total moves within that part. Step
// 1 of 4 with 50 of 100 done gives 0.25 + 0.5 / 4 = 0.375. With a total of 0 only the start of the
// step counts; with 0 steps the former value stays.
float NrWirelessSkyletRxUpdateEngine::fraction(float current, unsigned char step, unsigned char steps,
                                               unsigned int done, unsigned int total)
{
    if (steps == 0)
        return current;
    float f = static_cast<float>(step) / static_cast<float>(steps);
    if (total != 0)
        f += (static_cast<float>(done) / static_cast<float>(total)) / static_cast<float>(steps);
    return f;
}

// Ignores its argument and works from the two stored fractions, which is why the callers pass 0.
// With both weights at 0.5, a finished logic device and a microcontroller at 0.5 give 0.5 * 0.5 +
// 0.5 * 1 = 0.75.
void NrWirelessSkyletRxUpdateEngine::UpdateProgress(float)
{
    if (delegate)
        delegate->firmwareUpdateProgress(fMcuWeight * fMcuFraction + fLogicWeight * fLogicFraction);
}

void NrWirelessSkyletRxUpdateEngine::handleMachXO2ProgressReport(unsigned char step, unsigned char steps,
                                                                 unsigned int done, unsigned int total)
{
    fLogicFraction = fraction(fLogicFraction, step, steps, done, total);
    UpdateProgress(0.0f);
}

void NrWirelessSkyletRxUpdateEngine::handlePsoc5ProgressReport(unsigned char step, unsigned char steps,
                                                               unsigned int done, unsigned int total)
{
    fMcuFraction = fraction(fMcuFraction, step, steps, done, total);
    UpdateProgress(0.0f);
}

void NrWirelessSkyletRxUpdateEngine::MachXO2ProgressReport(void* engine, unsigned char step, unsigned char steps,
                                                           unsigned int done, unsigned int total)
{
    if (engine)
        static_cast<NrWirelessSkyletRxUpdateEngine*>(engine)->handleMachXO2ProgressReport(step, steps, done, total);
}

void NrWirelessSkyletRxUpdateEngine::Psoc5ProgressReport(void* engine, unsigned char step, unsigned char steps,
                                                         unsigned int done, unsigned int total)
{
    if (engine)
        static_cast<NrWirelessSkyletRxUpdateEngine*>(engine)->handlePsoc5ProgressReport(step, steps, done, total);
}

// Relies on fLogic having been filled from the image first; the second byte of its head must equal
// the product's hardware code.
int NrWirelessSkyletRxUpdateEngine::validateLogicFile()
{
    return hardwareCode() != 0 && fLogic.logicHead[1] == hardwareCode() ? 0 : kErrImageMismatch;
}

int NrWirelessSkyletRxUpdateEngine::validateMcuFile()
{
    return hardwareCode() != 0 && fMcu.header[1] == hardwareCode() ? 0 : kErrImageMismatch;
}

int NrWirelessSkyletRxUpdateEngine::updateCpld(const unsigned char* image, unsigned int imageLength)
{
    // The length is tested before the header is read from the image. It also keeps the subtraction
    // below from wrapping, as both operands are unsigned.
    if (image == nullptr || imageLength < kLogicFileHeaderSize || fCpld == nullptr)
        return kErrImageMismatch;
    FillLogicFile(fLogic, image);
    if (validateLogicFile() != 0)
        return kErrImageMismatch;
    setupLogicFlags();
    // The programmer gets the parsed header separately and only the bytes behind it as data.
    if (!fCpld->Update(MachXO2ProgressReport, this, fLogicFlags, fStatus, &fLogic, image + kLogicFileHeaderSize,
                       imageLength - kLogicFileHeaderSize))
        return kErrProgrammer;
    return 0;
}

// Mirrors updateCpld for the other chip, with its own header size, flags and progress function.
int NrWirelessSkyletRxUpdateEngine::updateMcu(const unsigned char* image, unsigned int imageLength)
{
    if (image == nullptr || imageLength < kMcuFileHeaderSize || fPsoc == nullptr)
        return kErrImageMismatch;
    FillMcuFile(fMcu, image);
    if (validateMcuFile() != 0)
        return kErrImageMismatch;
    setupMcuFlags();
    if (!fPsoc->Update(Psoc5ProgressReport, this, fMcuFlags, fStatus, &fMcu, image + kMcuFileHeaderSize,
                       imageLength - kMcuFileHeaderSize))
        return kErrProgrammer;
    return 0;
}

int NrWirelessSkyletRxUpdateEngine::runUpdate()
{
    const auto start = std::chrono::steady_clock::now();
    // Cleared before the first progress call so that the delegate sees the bar begin at 0.
    fMcuFraction = 0.0f;
    fLogicFraction = 0.0f;
    UpdateProgress(0.0f);
    _NrTrace("update-- NrWirelessSkyletRxUpdateEngine::UpdateProc() - top\n");
    if (delegate)
        delegate->firmwareUpdateStateChange(kUpdateStarted);
    // Checked only after kUpdateStarted was sent, so the delegate gets a closing kUpdateFailed for
    // it here too.
    if (fPort == nullptr || fPsoc == nullptr || fCpld == nullptr) {
        if (delegate)
            delegate->firmwareUpdateStateChange(kUpdateFailed);
        return -1;
    }

    NrArray<DataInfo> chunks(4);
    Header header = Header();
    unsigned char* image = nullptr;
    unsigned int imageLength = 0;
    // Starts as failure: each break below leaves it at -1, and only the line after both chips were
    // written sets 0.
    int result = -1;
    try {
        do {
            // An archive that cannot be read keeps product identifier 0 and is
            // refused by the comparison.
            getArchiveHeader(data, length, header);
            if (header.productId != productId) {
                _NrTrace("update-- supplied flash archive id 0x%x is not for this product 0x%x\n", header.productId,
                         productId);
                break;
            }
            if (getChunkHeaders(data, length, chunks) < 0) {
                _NrTrace("update-- Failed to get the chunk headers\n");
                break;
            }
            if (chunks.count() != 2) {
                _NrTrace("update-- incorrect number of flash images (%d) in this archive\n",
                         static_cast<int>(chunks.count()));
                break;
            }
            ListChunkHeaders(chunks);
            if (getArchiveImage(data, length, header, image, imageLength) < 0) {
                _NrTrace("update-- failed to get the image\n");
                break;
            }
            if (image == nullptr || imageLength == 0) {
                _NrTrace("update-- invalid image\n");
                break;
            }
            // Both images lie inside the image data and hold their headers,
            // and both are for this receiver, before either chip is touched.
            const DataInfo mcu = chunks.get(0);
            const DataInfo logic = chunks.get(1);
            bool inside = true;
            const unsigned minimum[2] = {kMcuFileHeaderSize, kLogicFileHeaderSize};
            for (unsigned i = 0; i < 2; ++i) {
                const DataInfo d = chunks.get(i);
                // The sum is formed in 64 bits. In 32 bits, offset 0xFFFFFFF0 with length 0x20
                // would wrap to 0x10 and pass as inside the image.
                if (static_cast<uint64_t>(d.offset) + d.length > imageLength || d.length < minimum[i]) {
                    _NrTrace("update-- flash image descriptor %u (offset %u, length %u) lies outside the image of "
                             "%u bytes\n",
                             i, d.offset, d.length, imageLength);
                    // No break here, so that the trace names both descriptors when both are bad.
                    inside = false;
                }
            }
            if (!inside)
                break;
            // updateCpld and updateMcu repeat this fill and check for their own chip. Doing both
            // here first keeps a bad microcontroller image from being noticed only after the logic
            // device has been rewritten.
            FillLogicFile(fLogic, image + logic.offset);
            if (validateLogicFile() != 0) {
                _NrTrace("update-- updateCpld() failed\n");
                break;
            }
            FillMcuFile(fMcu, image + mcu.offset);
            if (validateMcuFile() != 0) {
                _NrTrace("update-- updateMcu() failed\n");
                break;
            }

            std::printf("cpld image size %d\n", static_cast<int>(logic.length));
            if (updateCpld(image + logic.offset, logic.length) != 0) {
                _NrTrace("update-- updateCpld() failed\n");
                break;
            }
            // Separates the two chips by fChipPauseMs, 500 ms unless setChipPauseMs changed it; it
            // is reached only when the logic device was written.
            NrThreadPool::sleep(fChipPauseMs);
            std::printf("mcu image size %d\n", static_cast<int>(mcu.length));
            std::fflush(stdout);
            if (updateMcu(image + mcu.offset, mcu.length) != 0) {
                _NrTrace("update-- updateMcu() failed\n");
                break;
            }
            result = 0;
        } while (false);
        if (result != 0)
            _NrTrace("update-- Update FAILED, NrErr %d\n", result);
    } catch (...) {
        // Whatever was thrown, the delegate still gets its final state and the image is still
        // freed below.
        result = -1;
        _NrTrace("update-- Update FAILED, ... %d\n", result);
    }
    const long seconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    _NrTrace("update-- duration: %d minutes, %d seconds\n", static_cast<int>(seconds / 60),
             static_cast<int>(seconds % 60));
    // Reached from each exit of the try block; the pointer is still null when no image was read.
    delete[] image;
    // Sent last, after the buffer is freed. Only the local result is used afterwards, so the
    // function touches no member once the delegate has been told.
    if (delegate)
        delegate->firmwareUpdateStateChange(result == 0 ? kUpdateComplete : kUpdateFailed);
    return result;
}
