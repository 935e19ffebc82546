// The platform members of the MIDI devices: their initialisation at
// recognition, and the re-reading of a device that comes back.

#include "NrQuarionControlDevice.h"
#include "NrThreadPool.h"
#include "NrTrace.h"
#include "NrTrevoViDEVDevice.h"

int NrTrevoViDEVDevice::initializeForPlatform(NrPlatformObject* platform, NrDeviceSupportCallback supported)
{
    return initialize(platform, supported);
}

int NrQuarionControlDevice::initializeForPlatform(NrPlatformObject* platform, NrDeviceSupportCallback supported)
{
    return initialize(platform, supported);
}

int NrMidiDevice::refreshDeviceInfo(NrPlatformObject*)
{
    const char* cls = fModelInfo.className;
    // Identification makes a port of its own in place of the one the
    // running engine uses; while an update runs it is left out.
    if (isUpdateActive()) {
        _NrTrace("%s::refreshDeviceInfo() - update in progress, device info not re-read\n", cls);
        return 0;
    }
    NrThreadPool::sleep(fTimes.refreshPauseMs);
    int result = prepareForDeviceInfo();
    if (result < 0) {
        _NrTrace("%s::refreshDeviceInfo() - prepareForDeviceInfo() failed\n", cls);
        return result;
    }
    setupMessageChannelParameters();
    result = connectWithObj(&fPlatform);
    if (result == 0) {
        _NrTrace("%s::refreshDeviceInfo() - SUCCEEDED connect, response %d\n", cls, result);
        return 0;
    }
    _NrTrace("%s::refreshDeviceInfo() - FAILED to connect, response %d\n", cls, result);
    disconnect();
    return result;
}
