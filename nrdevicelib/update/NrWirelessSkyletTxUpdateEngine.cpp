/*
 * Updates two images of one transmitter, the bridge firmware and the logic device behind the
 * bridge, in an order chosen by fBricked. runOrder() checks both descriptors, then runs
 * logicStep() and mcuStep() with a wait between them. mcuStep() reopens the control port and
 * passes its bytes to updateMcu(), which hands the bridge programmer two static callbacks with
 * this object as their context. Those callbacks lead back to the refresh-count wait and to the
 * progress fraction.
 */
#include "NrWirelessSkyletTxUpdateEngine.h"

#include <cstdio>

#include "CYPRESS_BRIDGE.h"
#include "NrThreadPool.h"
#include "NrTrace.h"

NrWirelessSkyletTxUpdateEngine::NrWirelessSkyletTxUpdateEngine(unsigned int productId)
    : NrSkyletBridgeUpdateEngine(productId, "NrWirelessSkyletTxUpdateEngine", 2), fMcuFile(), fMcuFlags(0),
      fBricked(false), fBridgeFraction(0.0f)
{
}

// Stores the borrowed pointers without a check. A null device later makes the safe-to-proceed wait
// answer false, and a null bridge makes updateMcu() give -9202.
int NrWirelessSkyletTxUpdateEngine::initialize(INrSkyletRefreshCounter* device, unsigned char addressA,
                                               unsigned char addressB, DEVICE_STRUCT* status, MACHXO2_I2C* cpld,
                                               CYPRESS_BRIDGE* bridge, bool bricked)
{
    fDevice = device;
    fAddressA = addressA;
    fAddressB = addressB;
    fStatus = status;
    fCpld = cpld;
    fBridge = bridge;
    fBricked = bricked;
    return 0;
}

// Plain function for the bridge programmer, which cannot call a member; the context is the engine
// that updateMcu() passed. A null context counts as not safe.
bool NrWirelessSkyletTxUpdateEngine::CypressBridgeSafeToProceed(void* context)
{
    return context && static_cast<NrWirelessSkyletTxUpdateEngine*>(context)->handleCypressBridgeSafeToProceed();
}

bool NrWirelessSkyletTxUpdateEngine::handleCypressBridgeSafeToProceed()
{
    if (!fDevice)
        return false;
    // The bridge restarts; the device counts each re-enumeration. Safe once
    // a whole wait passes without one.
    fDevice->setRefreshCount(0);
    _NrTrace("NrWirelessSkyletTxUpdateEngine::handleCypressBridgeSafeToProceed() : delaying\n");
    uint32_t count = 0;
    // Each pass compares the count with that of the pass before. Readings of 2, 3, 3 give safe on
    // the third wait, and a first reading of 0 gives safe at once. If the count moves in every one
    // of the safeTries waits, the answer is false.
    for (unsigned i = 0; i < fTimes.safeTries; ++i) {
        NrThreadPool::sleep(fTimes.safeWaitMs);
        uint32_t newCount = fDevice->getRefreshCount();
        if (newCount == count) {
            _NrTrace("NrWirelessSkyletTxUpdateEngine::handleCypressBridgeSafeToProceed() : safe to proceed\n");
            return true;
        }
        _NrTrace("NrWirelessSkyletTxUpdateEngine::handleCypressBridgeSafeToProceed() doesn't appear safe, count %d, "
                 "newCount %d\n",
                 static_cast<int>(count), static_cast<int>(newCount));
        count = newCount;
    }
    return false;
}

void NrWirelessSkyletTxUpdateEngine::CypressBridgeProgressReport(void* context, unsigned char step,
                                                                 unsigned char steps, unsigned int done,
                                                                 unsigned int total)
{
    if (context)
        static_cast<NrWirelessSkyletTxUpdateEngine*>(context)->handleCypressBridgeProgressReport(step, steps, done,
                                                                                                 total);
}

void NrWirelessSkyletTxUpdateEngine::handleCypressBridgeProgressReport(unsigned char step, unsigned char steps,
                                                                       unsigned int done, unsigned int total)
{
    // The old fraction goes in and the new one replaces it; weightedProgress() takes half of this
    // value and half of the logic fraction.
    fBridgeFraction = stepFraction(fBridgeFraction, step, steps, done, total);
    report();
}

int NrWirelessSkyletTxUpdateEngine::validateMcuFile()
{
    // Reads the header copy, so FillMcuFile() must have run first. Header byte 1 must be 0x83 and
    // the engine must be built for product 0x190102.
    return fMcuFile.header[1] == kHardwareCode && productId == kProduct ? 0 : -9200;
}

int NrWirelessSkyletTxUpdateEngine::updateMcu(const unsigned char* image, unsigned int imageLength)
{
    // This check also keeps the subtraction of the header size below from wrapping around zero.
    if (!image || imageLength < kMcuFileHeaderSize)
        return -9200;
    FillMcuFile(fMcuFile, image);
    if (validateMcuFile() != 0)
        return -9200;
    setupMcuFlags();
    // The programmer gets only the bytes after the 32-byte header; the header itself travels
    // decoded in fMcuFile.
    if (!fBridge
        || !fBridge->Update(CypressBridgeSafeToProceed, this, CypressBridgeProgressReport, this, fMcuFlags, fStatus,
                            &fMcuFile, image + kMcuFileHeaderSize, imageLength - kMcuFileHeaderSize))
        return -9202;
    return 0;
}

bool NrWirelessSkyletTxUpdateEngine::mcuStep(const unsigned char* image, unsigned int imageLength, const DataInfo& d)
{
    std::printf("mcu image size %d\n", static_cast<int>(d.length));
    std::fflush(stdout);
    if (!reopenControlPort())
        return false;
    const unsigned char* bytes = nullptr;
    unsigned int bytesLength = 0;
    // The order of the two tests matters: updateMcu() runs only once bytes and bytesLength are
    // known to be set.
    if (!descriptorBytes(image, imageLength, d, kMcuFileHeaderSize, bytes, bytesLength)
        || updateMcu(bytes, bytesLength) != 0) {
        _NrTrace("update-- updateMcu() failed\n");
        return false;
    }
    return true;
}

bool NrWirelessSkyletTxUpdateEngine::runOrder(const unsigned char* image, unsigned int imageLength,
                                              const NrArray<DataInfo>& chunks)
{
    const DataInfo mcu = chunks.get(0);
    const DataInfo logic = chunks.get(1);
    // Starts the bridge's half of the progress at zero again when the same engine runs a second
    // update.
    fBridgeFraction = 0.0f;
    // Both descriptors are checked before the first image is written: a bad
    // second one must not leave the unit half updated.
    const unsigned char* bytes = nullptr;
    unsigned int bytesLength = 0;
    if (!descriptorBytes(image, imageLength, mcu, kMcuFileHeaderSize, bytes, bytesLength)) {
        _NrTrace("update-- updateMcu() failed\n");
        return false;
    }
    if (!descriptorBytes(image, imageLength, logic, kLogicFileHeaderSize, bytes, bytesLength)) {
        _NrTrace("update-- updateCpld() failed\n");
        return false;
    }
    // The logic device is reached through the bridge. The normal order therefore uses the working
    // bridge before replacing its firmware, while the bricked order must restore the bridge first.
    if (!fBricked) {
        _NrTrace("update-- ############## Normal order\n");
        if (!logicStep(image, imageLength, logic))
            return false;
        _NrTrace("NrWirelessSkyletTxUpdateEngine::handleUpdateProcess(Normal order) : mcu done, delaying\n");
        NrThreadPool::sleep(fTimes.betweenImagesMs);
        if (!mcuStep(image, imageLength, mcu))
            return false;
    } else {
        _NrTrace("update-- ############## Bricked order\n");
        if (!mcuStep(image, imageLength, mcu))
            return false;
        _NrTrace("NrWirelessSkyletTxUpdateEngine::handleUpdateProcess(Bricked order) : mcu done, checking safe to "
                 "proceed\n");
        // The next step goes through the bridge that was just rewritten, so the logic write waits
        // until its re-enumerations have stopped.
        if (!handleCypressBridgeSafeToProceed()) {
            _NrTrace("NrWirelessSkyletTxUpdateEngine::handleUpdateProcess(Bricked order) : not safe to proceed\n");
            return false;
        }
        if (!logicStep(image, imageLength, logic))
            return false;
    }
    // Both orders end with this wait; a failed step returns earlier and skips it.
    NrThreadPool::sleep(fTimes.settleMs);
    return true;
}
