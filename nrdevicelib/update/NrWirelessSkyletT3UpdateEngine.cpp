/*
 * Updates the one logic image of a T3 unit. initialize() stores the pointers the steps work
 * through; runOrder() then checks the first descriptor, hands it to logicStep() and waits for the
 * settle time before it reports success.
 */
#include "NrWirelessSkyletT3UpdateEngine.h"


#include "NrThreadPool.h"
#include "NrTrace.h"

NrWirelessSkyletT3UpdateEngine::NrWirelessSkyletT3UpdateEngine(unsigned int productId)
    : NrSkyletBridgeUpdateEngine(productId, "NrWirelessSkyletT3UpdateEngine", 1)
{
}

// Only stores what it is given and checks nothing, so it must run before an update; the result is
// 0 in every case.
int NrWirelessSkyletT3UpdateEngine::initialize(INrSkyletRefreshCounter* device, unsigned char addressA,
                                               unsigned char addressB, DEVICE_STRUCT* status, MACHXO2_I2C* cpld,
                                               CYPRESS_BRIDGE* bridge)
{
    fDevice = device;
    fAddressA = addressA;
    fAddressB = addressB;
    fStatus = status;
    fCpld = cpld;
    fBridge = bridge;
    return 0;
}

bool NrWirelessSkyletT3UpdateEngine::runOrder(const unsigned char* image, unsigned int imageLength,
                                              const NrArray<DataInfo>& chunks)
{
    const DataInfo logic = chunks.get(0);
    // A descriptor outside the image is refused before the bridge is touched.
    const unsigned char* bytes = nullptr;
    unsigned int bytesLength = 0;
    // The pointer and length found here are dropped: logicStep() gets the whole image and the
    // descriptor again.
    if (!descriptorBytes(image, imageLength, logic, kLogicFileHeaderSize, bytes, bytesLength)) {
        _NrTrace("update-- updateCpld() failed\n");
        return false;
    }
    _NrTrace("update-- ############## Normal order\n");
    if (!logicStep(image, imageLength, logic))
        return false;
    _NrTrace("NrWirelessSkyletT3UpdateEngine::handleUpdateProcess() : cpld done, delaying\n");
    NrThreadPool::sleep(fTimes.settleMs);
    return true;
}
