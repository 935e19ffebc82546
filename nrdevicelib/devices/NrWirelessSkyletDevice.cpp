/*
 * Identifies a USB wireless receiver through its HID port and starts and ends its firmware update.
 * prepareForDeviceInfo connects, opens, polls both chips for their versions, then closes and
 * disconnects again; the device is connected anew once it is kept. connectWithObj builds the port,
 * bootloader and chip objects in order of dependence, and disconnect frees them in reverse, both
 * under fConnectionLock and both announcing the new state after releasing it. The update engine
 * borrows those objects and fChipStatus, so disconnect refuses while an engine runs on another
 * thread. A receiver that needs an update counts as identified, with fNeedsUpdate set.
 */
#include "NrWirelessSkyletDevice.h"

#include <cstdio>
#include <cstring>

#include "CyBtldr.h"
#include "NrDeviceCenterBase.h"
#include "NrHidMsgPort.h"
#include "NrThreadPool.h"
#include "NrTrace.h"
#include "NrWirelessSkyletRxUpdateEngine.h"

namespace {

const NrString kWillBeginUpdate("WillBeginUpdate");

NrDevice* createSkylet(NrDeviceCenterBase* center)
{
    return new NrWirelessSkyletDevice(center);
}

} // namespace

const NrDeviceClass NrWirelessSkyletDevice::kDeviceClass = {"NrWirelessSkyletDevice", createSkylet, nullptr, false,
                                                            true};

NrProcessDefaults<NrWirelessSkyletDevice::Timing> NrWirelessSkyletDevice::sDefaults;

// A fourth byte of 0x20, a space, drops the build number as well as the letter. Bytes 2, 5, 7,
// 0x20 give "2.05"; with 'b' as the fourth byte the text is "2.05.7" followed by what
// NrVersionLetter makes of it.
NrString NrWirelessSkyletDevice::formatFirmwareVersion(const unsigned char* v)
{
    char text[32];
    if (v[3] == 0x20)
        std::snprintf(text, sizeof text, "%d.%02d", v[0], v[1]);
    else
        std::snprintf(text, sizeof text, "%d.%02d.%d%s", v[0], v[1], v[2], NrVersionLetter(v[3]).text());
    return NrString(text);
}

NrWirelessSkyletDevice::NrWirelessSkyletDevice(NrDeviceCenterBase* center)
    : NrDevice(center), fTiming(defaultTiming())
{
    std::memset(&fChipStatus, 0, sizeof fChipStatus);
    // The kind is fixed here, but data stays null until a platform object is given;
    // prepareForDeviceInfo returns an error while it is null.
    fPlatform.kind = NrPlatformObject::kKindUsb;
    fPlatform.data = nullptr;
}

NrWirelessSkyletDevice::~NrWirelessSkyletDevice()
{
    // The engine's thread uses the port, the chips and the archive copy:
    // it ends before any of them goes.
    const bool engineGone = fEngine.deleteEngine();
    if (!engineGone) {
        traceEngineLeft(kClassName);
        fEngine.leave();
    }
    releaseClaim();
    disconnect();
    delete fUpdateImage;
    fUpdateImage = nullptr;
}

// Without USB data the answer is 0, which matches none of the product ids compared below, so the
// isDevice tests then read false.
uint16_t NrWirelessSkyletDevice::productId()
{
    NrUSBINFO* info = fPlatform.usbInfo();
    return info ? info->productId : 0;
}

// Wider than isDeviceRx: two further product ids count as wireless here, although
// prepareForDeviceInfo accepts just the T5 and T6.
bool NrWirelessSkyletDevice::isDeviceWireless()
{
    const uint16_t p = productId();
    return p == 0x0004 || p == 0x00FA || p == kProductT5 || p == kProductT6;
}

bool NrWirelessSkyletDevice::isDeviceRx()
{
    return productId() == kProductT5 || productId() == kProductT6;
}

bool NrWirelessSkyletDevice::isDeviceSkyletT5()
{
    return productId() == kProductT5;
}

bool NrWirelessSkyletDevice::isDeviceSkyletT6()
{
    return productId() == kProductT6;
}

uint32_t NrWirelessSkyletDevice::AssignI2cAddress()
{
    // Clearing bit 0 folds both receivers into one value: 0x190100 and 0x190101 both become
    // 0x190100, so a single comparison covers them. The masked id is also what is returned, so a
    // T6 yields the T5 value.
    const uint32_t id = getMidiId() & ~1u;
    if (id == kMidiT5) {
        fI2cAddressA = 0x80;
        fI2cAddressB = 0x84;
    }
    return id;
}

DEVICE_STRUCT NrWirelessSkyletDevice::chipStatus() const
{
    return fChipStatus;
}

// ---------------------------------------------------------------- identity

int NrWirelessSkyletDevice::initialize(NrPlatformObject* platform, NrDeviceSupportCallback supported)
{
    if (!initializeIdentity(platform, supported))
        return NRERR_DEVLIB_DEVICE_NO_PLATFORM_DATA;

    // The identity comes first because the support decision needs it. A receiver that needs an
    // update also yields 0 from prepareForDeviceInfo, so that result does not stop it from being
    // listed.
    int result = readIdentity(kClassName);
    if (result == 0)
        result = connectIfSupported(kClassName);
    if (result != 0)
        return result;
    // Listed as needing an update, so the client offers one.
    if (fNeedsUpdate)
        changeToState(kDeviceStateUpdateRequired, 20);
    traceDeviceInfo();
    return result;
}

// Returns 0 for a receiver that was read and also for one that needs an update; fNeedsUpdate tells
// the two apart. Past the product test, both success and failure end in disconnect, so a caller
// that keeps the device must connect it again.
int NrWirelessSkyletDevice::prepareForDeviceInfo()
{
    _NrTrace("NrWirelessSkyletDevice::prepareForDeviceInfo(top)\n");
    if (fPlatform.data == nullptr)
        return NRERR_DEVLIB_NO_PLATFORM_DATA;
    const uint16_t product = productId();
    if (product != kProductT5 && product != kProductT6)
        return NRERR_DEVLIB_DEVICE_NOT_SUPPORTED;
    {
        // The names and the MIDI id change under one hold of the lock, so a reader that takes it
        // sees them from the same product.
        std::lock_guard<std::mutex> identity(fIdentityLock);
        fManufacturer = "Norvane";
        fModel = fName = fOfficialName = product == kProductT5 ? "SKYLET T5 Receiver" : "SKYLET T6 Receiver";
        // Must be set before connectWithObj below, which looks at the MIDI id to choose the I2C
        // addresses for the logic device.
        fMidiId = product == kProductT5 ? kMidiT5 : kMidiT6;
    }

    // No lock held across the steps: they announce state changes, and the
    // centre's list lock is never taken under the connection lock.
    fNeedsUpdate = false;
    int result = connectWithObj(&fPlatform);
    if (result != 0) {
        _NrTrace("NrWirelessSkyletDevice::prepareForDeviceInfo() unable to connect\n");
    } else {
        _NrTrace("NrWirelessSkyletDevice::prepareForDeviceInfo() connected, about to open\n");
        result = open();
        // A zero from open is not enough: openHelper also returns 0 when there is no port. The
        // port is therefore tested too, and that case becomes -1.
        if (result != 0 || getPortForMode(kHidMode) == nullptr) {
            _NrTrace("deviceInfo-- open failed\n");
            if (result == 0)
                result = -1;
        } else {
            _NrTrace("NrWirelessSkyletDevice::prepareForDeviceInfo() getting status\n");
            // A failed read is tried again after a pause. With the default timing, ten failures
            // add 10 x 200 ms = 2 s of pauses to the time of the reads, and the last error is what
            // gets returned.
            for (unsigned attempt = 1; attempt <= fTiming.statusAttempts; ++attempt) {
                result = getRxStatus();
                if (result == 0) {
                    _NrTrace("NrWirelessSkyletDevice::prepareForDeviceInfo() status obtained!\n");
                    break;
                }
                // The chips did answer, so another attempt is pointless. The code is turned into 0
                // to let identification succeed, and the need for an update lives on in the flag,
                // the version text and the state.
                if (result == NRERR_DEVLIB_DEVICE_FORCE_UPDATE) {
                    _NrTrace("NrWirelessSkyletDevice::prepareForDeviceInfo() status obtained, "
                             "NRERR_DEVLIB_DEVICE_FORCE_UPDATE!\n");
                    setFirmwareVersionString("Update Required");
                    fNeedsUpdate = true;
                    changeToState(kDeviceStateUpdateRequired, 20);
                    result = 0;
                    break;
                }
                _NrTrace("NrWirelessSkyletDevice::prepareForDeviceInfo() unable to obtain status, %d of 10\n",
                         attempt);
                NrThreadPool::sleep(fTiming.statusRetryMs);
            }
        }
        _NrTrace("deviceInfo-- calling close()\n");
        close();
    }
    // Needed after a failed connect too: connectWithObj can return with some of its objects
    // already created, and this frees them.
    disconnect();
    return result;
}

// Has three outcomes: 0 with the version stored, kChipReadFailed when a chip did not answer and a
// retry may help, or NRERR_DEVLIB_DEVICE_FORCE_UPDATE when the contents call for an update.
int NrWirelessSkyletDevice::getRxStatus()
{
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    // Both are null while the device is disconnected.
    if (fPsoc5 == nullptr || fCpld == nullptr)
        return kChipReadFailed;
    // The microcontroller is asked first, since the logic device is reached through it; if it
    // fails, the second call is skipped.
    if (!fPsoc5->Status(&fChipStatus, false) || !fCpld->Device_Info(&fChipStatus))
        return kChipReadFailed;
    const unsigned char* v = fChipStatus.appVersion;
    // A major version of 0 forces an update only when minor, build and the bootloader's fourth
    // byte are all non-zero. For example 0, 3, 1 with such a bootloader byte does, while 0, 0, 1
    // goes on to the next test.
    if (v[0] == 0 && v[1] != 0 && v[2] != 0 && fChipStatus.bootloaderVersion[3] != 0)
        return NRERR_DEVLIB_DEVICE_FORCE_UPDATE;
    if (!fCpld->Program_Verified_Status(&fChipStatus))
        return NRERR_DEVLIB_DEVICE_FORCE_UPDATE;
    if (!fCpld->Version_Info(&fChipStatus))
        return kChipReadFailed;
    // One byte per part, major highest, so packed versions compare in order: 1, 4, 2, 0x20 becomes
    // 0x01040220 with the text "1.04".
    setFirmwareVersion(static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16
                           | static_cast<uint32_t>(v[2]) << 8 | v[3],
                       formatFirmwareVersion(v));
    return 0;
}

// For a product that is not a T5 or T6 this reports 0 without touching the chips.
int NrWirelessSkyletDevice::getStatus()
{
    return isDeviceRx() ? getRxStatus() : 0;
}

// ---------------------------------------------------------------- ports and chips

int NrWirelessSkyletDevice::connectWithObj(NrPlatformObject*)
{
    // The argument is not used; the port is bound to fPlatform. Calling this again is allowed,
    // because objects that exist are kept and just the missing ones are created.
    _NrTrace("NrWirelessSkyletDevice::connectWithObj() Skylet-- \n");
    {
        std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
        // Makes the next open go to the port instead of returning early.
        fOpened = false;
        const uint32_t midiId = getMidiId();
        if (midiId == kMidiT5 || midiId == kMidiT6) {
            fI2cAddressA = 0x80;
            fI2cAddressB = 0x84;
        }
        if (fHidPort == nullptr) {
            fHidPort = new NrHidMsgPort(&fPlatform, kHidMode, 64, fTiming.hid);
            fHidPort->addObserver(this);
        }
        if (fBootloader == nullptr)
            fBootloader = new CyBtldr;
        // Runs on each call, also for a bootloader object that was kept, so it is tied to the
        // current port before the chips use it.
        int r = fBootloader->initialize(fHidPort);
        if (r < 0)
            return r;
        if (fPsoc5 == nullptr) {
            fPsoc5 = new PSOC5;
            fPsoc5->setTiming(fTiming.psoc);
            if ((r = fPsoc5->initialize(fBootloader, fHidPort)) < 0)
                return r;
        }
        // Comes after the microcontroller because it is handed fPsoc5 as its way to the I2C bus.
        if (fCpld == nullptr) {
            fCpld = new MACHXO2_I2C;
            fCpld->setTiming(fTiming.cpld);
            if ((r = fCpld->initialize(static_cast<unsigned char>(fDeviceCode), fPsoc5, fI2cAddressA,
                                       fI2cAddressB)) < 0)
                return r;
        }
    }
    // Announced outside the lock: the centre's list lock is never taken under it.
    changeToState(kDeviceStateConnected, 6);
    return 0;
}

int NrWirelessSkyletDevice::disconnect()
{
    _NrTrace("NrWirelessSkyletDevice::disconnect() Skylet-- \n");
    // Clears the opened flag even if the ports are then kept for a running update.
    close();
    {
        std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
        // A running engine writes through the port and the chips: only its
        // own thread (finishing the update) may take them away.
        NrWirelessSkyletRxUpdateEngine* engine = fEngine.get();
        // waitForEnd(0) asks without waiting whether the engine has ended. An engine that has
        // ended, or a call from its own thread, lets the teardown go on.
        if (engine && !engine->isUpdateThread() && !engine->waitForEnd(0)) {
            _NrTrace("NrWirelessSkyletDevice::disconnect() - update in progress, ports kept\n");
            return NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS;
        }
        // The reverse of the order of creation, since each object was initialised with pointers to
        // ones freed after it.
        delete fCpld;
        fCpld = nullptr;
        delete fPsoc5;
        fPsoc5 = nullptr;
        delete fBootloader;
        fBootloader = nullptr;
        delete fHidPort; // closes it
        fHidPort = nullptr;
    }
    changeToState(kDeviceStateIdle, 8);
    return 0;
}

int NrWirelessSkyletDevice::safeToDisconnect()
{
    if (isUpdateActive()) {
        _NrTrace("NrWirelessSkyletDevice::safeToDisconnect() Skylet-- NO, NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS\n");
        return NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS;
    }
    _NrTrace("NrWirelessSkyletDevice::safeToDisconnect() Skylet-- YES\n");
    return 0;
}

int NrWirelessSkyletDevice::openHelper()
{
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    // Having no port counts as success, so a caller that needs one must check getPortForMode as
    // well.
    if (fHidPort == nullptr)
        return 0;
    int result = fHidPort->open();
    if (result == 2) // already open
        result = 0;
    if (result != 0)
        _NrTrace("NrWirelessSkyletDevice::openHelper() - pHidPort failed to open, response = %d\n", result);
    return result;
}

int NrWirelessSkyletDevice::open()
{
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    if (fOpened)
        return 0;
    const int result = openHelper();
    if (result != 0) {
        _NrTrace("device was not able to open msg port(s)\n");
        return result;
    }
    // Set only after a successful open, so a failed one is tried again by the next call.
    fOpened = true;
    return 0;
}

int NrWirelessSkyletDevice::close()
{
    _NrTrace("NrWirelessSkyletDevice::close() close--\n");
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    // Just the flag is cleared. The HID port itself stays open until disconnect deletes it, which
    // is why openHelper accepts "already open" as success.
    fOpened = false;
    return 0;
}

IDevicePort* NrWirelessSkyletDevice::getPortForMode(ePortMode mode)
{
    if (mode != kHidMode)
        return nullptr;
    // The lock covers the lookup, not the use: the pointer is valid until disconnect. A caller
    // that needs it for longer holds fConnectionLock itself, as startUpdate does.
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    return fHidPort;
}

void NrWirelessSkyletDevice::handlePortNotification(IDevicePort*, const NrString& name, const NrVariant&)
{
    _NrTrace("NrWirelessSkyletDevice::handlePortNotification() -- %s\n", name.getChars());
}

int NrWirelessSkyletDevice::refreshDeviceInfo(NrPlatformObject* platform)
{
    _NrTrace("NrWirelessSkyletDevice::refreshDeviceInfo() Skylet-- updateInProgress %s\n",
             isUpdateActive() ? "true" : "false");
    // Identification would disconnect and reopen the port under the engine, so during an update
    // the identity is not read again.
    if (isUpdateActive()) {
        // The running engine goes on over the same port, bound anew.
        std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
        if (fHidPort && platform)
            fHidPort->reinitializeForPlatform(platform);
        return 0;
    }
    // Stands until the read below succeeds, so a failure does not leave an old version on show.
    setFirmwareVersionString("Unknown");
    int result = prepareForDeviceInfo();
    if (result != 0)
        return result;
    // Listed again as at recognition: connected, or needing an update.
    result = connectWithObj(&fPlatform);
    // Has to follow connectWithObj, which has just announced the connected state.
    if (result == 0 && fNeedsUpdate)
        changeToState(kDeviceStateUpdateRequired, 20);
    return result;
}

// ---------------------------------------------------------------- update

int NrWirelessSkyletDevice::prepareForUpdating()
{
    // An earlier engine must be gone before the ports it used are reconnected or opened; if it
    // cannot be ended, nothing else is changed.
    if (!fEngine.deleteEngine())
        return NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS;
    NrHidMsgPort* port = nullptr;
    int result = 0;
    // A receiver listed as needing an update is not in the connected state, so it passes through
    // connectWithObj as well, which reuses whatever objects exist.
    if (getState() != kDeviceStateConnected || getPortForMode(kHidMode) == nullptr) {
        result = connectWithObj(&fPlatform);
        if (result < 0)
            return result;
    }
    {
        std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
        const uint32_t midiId = getMidiId();
        if (midiId != kMidiT5 && midiId != kMidiT6) {
            _NrTrace("NrWirelessSkyletDevice::prepareForUpdating() update--: unrecognized midiId 0x%x\n", midiId);
            return NRERR_DEVLIB_NOT_PROVIDED;
        }
        port = fHidPort;
        // Opens the port directly and leaves fOpened alone. A missing port becomes -1 and ends in
        // the error return below.
        result = port ? port->open() : -1;
        if (result == 2) // already open
            result = 0;
    }
    if (result != 0) {
        _NrTrace("NrWirelessSkyletDevice::prepareForUpdating() update--: unable to put device into update mode, "
                 "response %d\n",
                 result);
        return result;
    }
    _NrTrace("NrWirelessSkyletDevice::prepareForUpdating() update--: able to put device into update mode\n");
    changeToState(kDeviceStateUpdateMode, 10);
    // The port cannot be null here, since that case has already returned.
    port->postNotification(kWillBeginUpdate, NrVariant());
    return 0;
}

// Returns 1 once the engine has started, not when the update is done; progress and the end arrive
// through the two firmwareUpdate callbacks. Negative means that it did not start.
int NrWirelessSkyletDevice::startUpdate(NrBuffer& image, unsigned int)
{
    _NrTrace("update-- NrWirelessSkyletDevice::startUpdate() : imageSize %d\n", static_cast<int>(image.size()));
    int result = beginUpdate(kClassName, fEngine, fUpdateImage, image);
    if (result < 0)
        return result;

    result = prepareUpdate(kClassName);
    if (result < 0)
        return result;
    {
        // Held from fetching the port until the engine has started, so that the watch thread
        // cannot free the port or the chips in between. From then on disconnect sees the engine
        // and refuses.
        std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
        result = startEngine(kClassName, getPortForMode(kHidMode), [this](IDevicePort* port) {
            fEngine.set(new NrWirelessSkyletRxUpdateEngine(getMidiId()));
            fEngine->initialize(fI2cAddressA, fI2cAddressB, &fChipStatus, fPsoc5, fCpld, fBootloader);
            fEngine->setChipPauseMs(fTiming.chipPauseMs);
            // Set before StartUpdate, so the engine has its listener from the first report on.
            fEngine->setDelegate(this);
            return fEngine->StartUpdate(port, fUpdateImage->data(), static_cast<unsigned long>(fUpdateImage->size()));
        });
    }
    return result < 0 ? abandonUpdate(result) : 1;
}

// Passes the given code through unchanged, so startUpdate reports the original failure and not the
// outcome of the clean-up.
int NrWirelessSkyletDevice::abandonUpdate(int result)
{
    // No engine thread runs: leave update mode rather than stay in it.
    fEngine.deleteEngine();
    finishUpdate(false);
    return result;
}

int NrWirelessSkyletDevice::finishUpdate(bool)
{
    _NrTrace("NrWirelessSkyletDevice::finishUpdate()\n");
    const int result = endUpdate();
    _NrTrace("NrWirelessSkyletDevice::finishUpdate() complete\n");
    return result;
}

void NrWirelessSkyletDevice::firmwareUpdateProgress(float fraction)
{
    signalClient(DeviceUpdateStatus, NrVariant(fraction));
}

void NrWirelessSkyletDevice::firmwareUpdateStateChange(UpdateEngineState state)
{
    _NrTrace("NrWirelessSkyletDevice::firmwareUpdateStateChange(UpdateEngineState %s)\n",
             UpdateEngineStateName(state));
    // Finishing is handed over as a callable for signalEngineState to run. When it runs on the
    // engine's own thread, disconnect lets it through.
    signalEngineState(state, [this] { finishUpdate(false); });
}
