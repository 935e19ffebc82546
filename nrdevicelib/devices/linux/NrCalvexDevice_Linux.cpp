// The platform members of the Calvex and Embrix device: re-reading a unit
// that comes back, and the audio-blocking step of an update (nothing on
// this platform).

#include "NrCalvexDevice.h"
#include "NrTrace.h"

int NrCalvexDevice::refreshDeviceInfo(NrPlatformObject*)
{
    // Identification makes a port of its own in place of the one the
    // running engine writes through; while an update runs it is left out.
    if (isUpdateActive()) {
        _NrTrace("NrCalvexDevice::refreshDeviceInfo() - update in progress, device info not re-read\n");
        return 0;
    }
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    if (isUpdateActive()) {
        _NrTrace("NrCalvexDevice::refreshDeviceInfo() - update in progress, device info not re-read\n");
        return 0;
    }
    int result = prepareForDeviceInfo();
    if (result >= 0)
        setupMessageChannelParameters();
    return result;
}

int NrCalvexDevice::blockAudio()
{
    return 0;
}
