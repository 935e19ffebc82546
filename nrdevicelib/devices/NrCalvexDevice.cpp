/*
 * Runs one family of USB devices from identification to firmware update. A short first connection
 * opens the control port, reads the version with a vendor request and closes again; the version
 * then picks the message size and heartbeat times for later ports. fConnectionLock serialises
 * opening, closing and replacing the port, while fStateLock guards just the port pointer, so
 * notifications can look at it without waiting for a connection. For an update the port is rebuilt
 * and handed to an engine that works on a copy of the image and reports back through the delegate
 * methods at the end.
 */
#include "NrCalvexDevice.h"

#include <cstdio>

#include "NrCalvexUsbControlPortUpdateEngine.h"
#include "NrDeviceCenterBase.h"
#include "NrTrace.h"
#include "NrUsbControlEndpointItf.h"
#include "NrUsbControlEndpointMsgPort.h"

namespace {

// Platform identities of kind 3 carry the product identifier as one word.
constexpr int32_t kKindProductRecord = 3;

// Matched by exact text in handlePortNotification(), apart from the first, which this device posts
// itself.
const NrString kWillBeginUpdate("WillBeginUpdate");
const NrString kHandshakeFailed("HandshakeFailed");
const NrString kConnectionFailed("ConnectionFailed");
const NrString kHandshakeSucceeded("HandshakeSucceeded");

struct Model {
    uint16_t productId;
    const char* model;
};

// A product has to be listed here to be accepted. The text matters as well: it becomes the device
// name, and "Embrix" in a name selects the other version format.
const Model kModels[] = {
    {0x5061, "Calvex_75"},   {0x5062, "Calvex_RM90"}, {0x5063, "Embrix_FX"},
    {0x5064, "Calvex_Vesk"}, {0x5065, "Embrix_1500"}, {0x5066, "Calvex_30"},
};

NrDevice* createCalvex(NrDeviceCenterBase* center)
{
    return new NrCalvexDevice(center);
}

bool contains(const NrString& text, const char* part)
{
    return text.find(NrString(part)) != NrString::kNotFound;
}

} // namespace

const NrDeviceClass NrCalvexDevice::kDeviceClass = {"NrCalvexDevice", createCalvex, nullptr, false, true};

// Returns nullptr for an unlisted product, which prepareForDeviceInfo() reports as not supported.
// The text is static and must not be freed.
const char* NrCalvexDevice::modelForProduct(uint32_t productId)
{
    for (const Model& m : kModels)
        if (m.productId == productId)
            return m.model;
    return nullptr;
}

// Splits the word into a major byte, two minor digits, a build byte and a letter byte. The
// families differ in the build: 0x02101200 reads "2.10.18" as one decimal number, but "2.10.12"
// for an Embrix name, which prints the two hex digits apart.
NrString NrCalvexDevice::formatFirmwareVersion(const NrString& name, uint32_t version)
{
    const int major = static_cast<int>(version >> 24);
    const int minor1 = static_cast<int>((version >> 20) & 0xF);
    const int minor2 = static_cast<int>((version >> 16) & 0xF);
    const int build = static_cast<int>((version >> 8) & 0xFF);
    const int build1 = static_cast<int>((version >> 12) & 0xF);
    const int build2 = static_cast<int>((version >> 8) & 0xF);
    const unsigned letter = version & 0xFF;
    char text[32];
    if (contains(name, "Embrix")) {
        // A letter needs the build in front of it, so the build is printed here even when it is
        // zero. Without a letter a zero build is dropped: 0x01020000 gives "1.02".
        if (letter != 0)
            std::snprintf(text, sizeof(text), "%d.%d%d.%d%d%s", major, minor1, minor2, build1, build2,
                          NrVersionLetter(letter).text());
        else if (build1 != 0 || build2 != 0)
            std::snprintf(text, sizeof(text), "%d.%d%d.%d%d", major, minor1, minor2, build1, build2);
        else
            std::snprintf(text, sizeof(text), "%d.%d%d", major, minor1, minor2);
    } else {
        if (letter != 0)
            std::snprintf(text, sizeof(text), "%d.%d%d.%d%s", major, minor1, minor2, build,
                          NrVersionLetter(letter).text());
        else if (build != 0)
            std::snprintf(text, sizeof(text), "%d.%d%d.%d", major, minor1, minor2, build);
        else
            std::snprintf(text, sizeof(text), "%d.%d%d", major, minor1, minor2);
    }
    return NrString(text);
}

NrCalvexDevice::NrCalvexDevice(NrDeviceCenterBase* center)
    : NrDevice(center), fControlPort(nullptr), fImageCopy(nullptr), fLastTracedProgress(0.0f)
{
}

NrCalvexDevice::~NrCalvexDevice()
{
    // A running update thread uses the port and the archive copy: it ends
    // before either goes. On that thread itself nothing can wait, and the
    // engine is left rather than freed under it.
    const bool engineGone = fEngine.deleteEngine();
    disconnect();
    if (!engineGone)
        traceEngineLeft(kClassName);
    delete fImageCopy;
    fImageCopy = nullptr;
}

// ---------------------------------------------------------------- identity

int NrCalvexDevice::initialize(NrPlatformObject* platform, NrDeviceSupportCallback supported)
{
    if (!initializeIdentity(platform, supported))
        return NRERR_DEVLIB_DEVICE_NO_PLATFORM_DATA;

    int result = readIdentity(kClassName);
    if (result == 0) {
        // Needs the firmware version, so it runs after the identity has been read and before the
        // lasting connection, whose port is created with these values.
        setupMessageChannelParameters();
        uint32_t midiId = 0;
        // Stays null for a model that matches no branch; the MIDI id and official name are then
        // left as they were.
        const NrString* officialName = nullptr;
        if (isDeviceCalvex75()) {
            midiId = 0x200001;
            officialName = &Calvex75_150_UsbOfficialName;
        } else if (isDeviceCalvex150()) {
            midiId = 0x200002;
            officialName = &Calvex150_OfficialName;
        } else if (isDeviceCalvexRM90()) {
            midiId = 0x200003;
            officialName = &CalvexRM90_OfficialName;
        } else if (isDeviceCalvexVesk()) {
            midiId = 0x200005;
            officialName = &CalvexVesk_OfficialName;
        } else if (isDeviceCalvex30()) {
            midiId = 0x200007;
            officialName = &Calvex30_OfficialName;
        } else if (isDeviceOrynFX()) {
            midiId = 0x200004;
            officialName = &EmbrixFX_OfficialName;
        } else if (isDeviceOrynAmp()) {
            midiId = 0x200006;
            officialName = &EmbrixAmp_OfficialName;
        }
        if (officialName) {
            // Both fields change under one lock, so a reader holding it cannot pair a new id with
            // an old name.
            std::lock_guard<std::mutex> identity(fIdentityLock);
            fMidiId = midiId;
            fOfficialName = *officialName;
        }
        result = connectIfSupported(kClassName);
    }
    // The family's own line ends.
    traceDeviceInfo("n\n", "");
    return result;
}

// Identifies the unit by its product id, then opens a temporary port just long enough to read the
// version. Success and failure both end with the port closed and deleted, so initialize() has to
// connect anew for real use.
int NrCalvexDevice::prepareForDeviceInfo()
{
    if (fPlatform.kind != NrPlatformObject::kKindUsb && fPlatform.kind != kKindProductRecord)
        return kNotUsb;
    if (fPlatform.data == nullptr)
        return kNoPlatformRecord;
    {
        std::lock_guard<std::mutex> identity(fIdentityLock);
        fManufacturer = "Norvane";
    }
    const bool usb = fPlatform.kind == NrPlatformObject::kKindUsb;
    // USB identities keep the product id in their info record. For the other accepted kind the
    // data pointer leads straight to the 32-bit id.
    const uint32_t productId = usb ? fPlatform.usbInfo()->productId : *static_cast<const uint32_t*>(fPlatform.data);
    const char* model = modelForProduct(productId);
    if (model == nullptr)
        return NRERR_DEVLIB_DEVICE_NOT_SUPPORTED;

    // Held across connect, open, query and close so that no other thread swaps the port halfway.
    // The methods called below take it again, which is why it is recursive.
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    {
        // The name has to be set before getStatus(), which chooses the version format by it.
        std::lock_guard<std::mutex> identity(fIdentityLock);
        fModel = model;
        fName = model;
    }
    connectWithObjHelper(usb ? kUsbControlEndpointMode : kInterposerControlEndpointMode);
    int result = open();
    // Below the floor is fine here: the version is read next.
    if (result != 0 && result != NRERR_DEVLIB_DEVICE_FORCE_UPDATE) {
        _NrTrace("deviceInfo-- open failed\n");
        _NrTrace("deviceInfo-- calling close()\n");
        close();
        disconnect();
        return result;
    }
    result = getStatus();
    _NrTrace("deviceInfo-- calling close()\n");
    close();
    disconnect();
    return result;
}

// Asks the unit for its four-byte version and stores it both as a number and as text. On failure
// the stored version stays as it was and the negative error is passed on. The port must already be
// open.
int NrCalvexDevice::getStatus()
{
    NrUsbControlEndpointItf* control = nullptr;
    // The lock covers fetching the pointer and is released before the USB request, so
    // notifications are not held up by a slow unit.
    fStateLock.lock();
    if (fControlPort)
        control = static_cast<NrUsbControlEndpointItf*>(fControlPort->getUnderlyingPort());
    fStateLock.unlock();
    if (control == nullptr)
        return kNrUsbControlNoDevice;

    unsigned char reply[kStatusLength] = {0, 0, 0, 0};
    unsigned long length = kStatusLength;
    int result = control->ControlRequest(kStatusRequest, kNrUsbRequestTypeVendor, kNrUsbDirectionDeviceToHost,
                                         kNrUsbRecipientDevice, 0, 0, reply, length);
    if (result < 0)
        return result;
    // The lowest byte arrives first: 00 01 10 02 becomes 0x02100100. Each byte is widened before
    // its shift, so a top byte of 0x80 or more cannot run into a sign bit.
    const uint32_t version = static_cast<uint32_t>(reply[0]) | static_cast<uint32_t>(reply[1]) << 8 |
                             static_cast<uint32_t>(reply[2]) << 16 | static_cast<uint32_t>(reply[3]) << 24;
    _NrTrace("Calvex device returned 0x%08x to a MELDRA_CMD_VERSION query", version);
    setFirmwareVersion(version, formatFirmwareVersion(getName(), version));
    return 0;
}

void NrCalvexDevice::setupMessageChannelParameters()
{
    const uint32_t version = getFirmwareVersion();
    // The model 30 has its own version count and so its own threshold: 0x10000 formats as "0.01",
    // while 0x2100100 is "2.10.1" for the others.
    const bool newer = isDeviceCalvex30() ? version >= 0x10000u : version >= 0x2100100u;
    if (isDeviceCalvex()) {
        // Newer Calvex firmware gets smaller messages and four times the heartbeat patience: 240
        // and 16000 in place of 256 and 4000. The Oryn branch uses the newer pair for every
        // version, and a device in neither family keeps what it had.
        fMtu = newer ? 240 : 256;
        fHeartbeatTimeout = newer ? 16000 : 4000;
        fHeartbeatInterval = 1000;
    } else if (isDeviceOryn()) {
        fMtu = 240;
        fHeartbeatTimeout = 16000;
        fHeartbeatInterval = 1000;
    }
    _NrTrace("NrCalvexDevice::setupMessageChannelParameters() HeartbeatInterval-- : mtu %d, heartbeatTimeout %d, "
             "heartbeatInterval %d \n",
             static_cast<int>(fMtu), static_cast<int>(fHeartbeatTimeout), static_cast<int>(fHeartbeatInterval));
}

// ---------------------------------------------------------------- the port

int NrCalvexDevice::connectWithObj(NrPlatformObject*)
{
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    // The new port starts out closed. With the flag still set, open() would return 0 without
    // opening it.
    fOpened = false;
    // The platform object passed in is not used; the port is built on the stored fPlatform.
    connectWithObjHelper(kInterposerControlEndpointMode);
    return 0;
}

// Replaces the control port with a new, unopened one for the given mode. The heartbeat times are
// handed over at construction, so a change to them takes effect with the next port.
int NrCalvexDevice::connectWithObjHelper(ePortMode mode)
{
    _NrTrace("NrCalvexDevice::connectWithObjHelper() Instancing NrUsbControlEndpointMsgPort\n");
    _NrTrace("NrCalvexDevice::connectWithObjHelper() : instancing update port as %s\n", MessagePortModeName(mode));
    // Returns before deletePort(), so kNoMode leaves an existing port in place.
    if (mode == kNoMode)
        return 0;
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    // A port left from before would otherwise leak with its open handle.
    deletePort();
    NrUsbControlEndpointMsgPort* port =
        new NrUsbControlEndpointMsgPort(&fPlatform, mode, static_cast<int>(fHeartbeatTimeout),
                                        static_cast<int>(fHeartbeatInterval));
    // The device observes the port before publishing it in fControlPort, so it is already
    // listening when another method can open the port.
    port->addObserver(this);
    fStateLock.lock();
    fControlPort = port;
    fStateLock.unlock();
    return 0;
}

// Detaches the pointer under fStateLock but deletes the port after unlocking, because
// handlePortNotification() takes the same lock when the destructor posts. By then fControlPort is
// null, so that last message no longer counts as coming from the current port.
void NrCalvexDevice::deletePort()
{
    fStateLock.lock();
    NrUsbControlEndpointMsgPort* port = fControlPort;
    fControlPort = nullptr;
    fStateLock.unlock();
    // Its destructor closes it and posts "WillDestroy" to this device.
    delete port;
}

int NrCalvexDevice::disconnect()
{
    _NrTrace("NrCalvexDevice::disconnect()\n");
    {
        std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
        // Closing comes first because it works through fControlPort, which deletePort() clears.
        closeHelper();
        deletePort();
    }
    // The state changes once fConnectionLock is released here, although a caller may still hold an
    // outer level of it.
    changeToState(kDeviceStateIdle, 8);
    return 0;
}

// Opens the port once and then compares the firmware with the lowest version the model may run.
// NRERR_DEVLIB_DEVICE_FORCE_UPDATE still means the port is open, so the caller has to close it.
int NrCalvexDevice::open()
{
    _NrTrace("NrCalvexDevice::open() open--\n");
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    // A repeated call returns 0 at once and does not repeat the version check, even if the first
    // call asked for an update.
    if (fOpened)
        return 0;
    // In update mode the engine writes through the open port: opening it
    // again fails as "already open", and that path would close it under the engine.
    if (isUpdateActive() && fControlPort && fControlPort->isOpen()) {
        _NrTrace("NrCalvexDevice::open() - update in progress, port left alone\n");
        return NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS;
    }
    if (fControlPort) {
        int result = fControlPort->open();
        if (result != 0) {
            _NrTrace("NrCalvexDevice::openHelper() - librarianPort failed to open, response = %d\n", result);
            // fOpened is still false at this point, so a later call tries again from the start.
            fControlPort->close();
            _NrTrace("NrCalvexDevice::open() was not able to open msg port(s)\n");
            return result;
        }
    }
    // Set ahead of the version check, so that close() works on a unit whose firmware is too old.
    fOpened = true;
    uint32_t floor = 0;
    // The RM90 is tested ahead of the family, so its own floor of 0x1000400 ("1.00.4") wins over
    // the general 0x1000000. A model matched by no branch keeps floor 0, which no unsigned version
    // is below.
    if (isDeviceCalvexRM90())
        floor = 0x1000400;
    else if (isDeviceCalvex())
        floor = 0x1000000;
    else if (isDeviceOrynFX())
        floor = 0x1020000;
    return getFirmwareVersion() < floor ? NRERR_DEVLIB_DEVICE_FORCE_UPDATE : 0;
}

int NrCalvexDevice::close()
{
    _NrTrace("NrCalvexDevice::close() close--\n");
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    return closeHelper();
}

// Closes the port if open() had opened it and returns 0 otherwise, so repeated calls do no harm.
// The flag is cleared even when the port reports an error. The port object stays, ready for
// another open().
int NrCalvexDevice::closeHelper()
{
    _NrTrace("NrCalvexDevice::closeHelper() close--\n");
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    int result = 0;
    if (fOpened) {
        if (fControlPort) {
            _NrTrace("NrCalvexDevice::closeHelper() close-- closing pControlPort\n");
            result = fControlPort->close();
        }
        _NrTrace("NrCalvexDevice::closeHelper() close-- closing complete\n");
        fOpened = false;
    }
    return result;
}

// One control port serves all three modes, and other modes get nullptr. The device keeps
// ownership: a caller that goes on using the pointer should hold fConnectionLock, as startUpdate()
// does, or disconnect() may delete it meanwhile.
IDevicePort* NrCalvexDevice::getPortForMode(ePortMode mode)
{
    if (mode != kUpdateMode && mode != kUsbControlEndpointMode && mode != kInterposerControlEndpointMode)
        return nullptr;
    fStateLock.lock();
    IDevicePort* port = fControlPort;
    fStateLock.unlock();
    return port;
}

void NrCalvexDevice::handlePortNotification(IDevicePort* port, const NrString& name, const NrVariant&)
{
    _NrTrace("NrCalvexDevice::handlePortNotification() -- %s\n", name.getChars());
    fStateLock.lock();
    // Compared under the lock because another thread may be replacing the port. Handshake results
    // of a port that is no longer current leave the device state alone.
    const bool fromControlPort = port != nullptr && port == fControlPort;
    fStateLock.unlock();
    if (name == kHandshakeFailed || name == kConnectionFailed) {
        if (fromControlPort)
            changeToState(kDeviceStateHandshakeFailed, 41);
        // Unlike the state change above, this does not ask which port sent the failure. The center
        // is told if the guard lets the call through.
        if (fCrashGuard.wait(0) && fCenter)
            fCenter->handleDeviceCrashed(this);
    } else if (name == kHandshakeSucceeded && fromControlPort) {
        changeToState(kDeviceStateHandshakeSucceeded, 50);
    }
}

// ---------------------------------------------------------------- update

int NrCalvexDevice::prepareForUpdating()
{
    // An earlier engine may still be writing through the port that disconnect() is about to
    // delete, so nothing is touched until it has gone.
    if (!fEngine.deleteEngine())
        return NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS;
    disconnect();
    NrUsbControlEndpointMsgPort* port = nullptr;
    int result = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
        if (connectWithObj(&fPlatform) < 0) {
            _NrTrace("NrCalvexDevice::prepareForUpdating() update--: unrecognized midiId 0x%x\n", getMidiId());
            return NRERR_DEVLIB_NOT_PROVIDED;
        }
        // The port is opened behind fOpened, which connectWithObj() has just cleared. That is why
        // open() asks the port itself during an update, and why closeHelper() leaves this port
        // alone; deleting the port is what closes it.
        port = fControlPort;
        // The port itself, not open(): no floor applies to an update.
        result = port ? port->open() : kNrUsbControlNoDevice;
    }
    if (result != 0) {
        _NrTrace("NrCalvexDevice::prepareForUpdating() update--: unable to put device into update mode, "
                 "response %d\n",
                 result);
        // Two port errors are turned into device states the client can act on, each with its own
        // return code. Other errors go back unchanged and leave the state as it is.
        if (result == -2008) {
            changeToState(kDeviceStateUpdateModeFailure, 20);
            return NRERR_DEVLIB_DEVICE_FORCE_UPDATE;
        }
        if (result == -2006) {
            changeToState(kDeviceStateUpdateRequired, 20);
            return -9101;
        }
        return result;
    }
    changeToState(kDeviceStateUpdateMode, 10);
    // Nothing else deletes the port while the update flag is set.
    port->postNotification(kWillBeginUpdate, NrVariant());
    return 0;
}

// Copies the image, puts the unit into update mode and starts the engine. A return of 1 means the
// update has started, not that it is done: progress and the end arrive through the two
// firmwareUpdate callbacks.
int NrCalvexDevice::startUpdate(NrBuffer& image, unsigned int)
{
    _NrTrace("update-- NrCalvexDevice::startUpdate() : imageSize %d\n", static_cast<int>(image.size()));
    int result = beginUpdate(kClassName, fEngine, fImageCopy, image, "the last update is still ending");
    if (result < 0)
        return result;

    result = prepareUpdate(kClassName);
    if (result < 0)
        return result;
    blockAudio();

    {
        // Held from the port lookup until the engine has started, so the port cannot be replaced
        // in between.
        std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
        result = startEngine(kClassName, getPortForMode(kUpdateMode), [this](IDevicePort* port) {
            fEngine.set(new NrCalvexUsbControlPortUpdateEngine(getMidiId()));
            fEngine->initialize();
            // The delegate and the progress mark are set before StartUpdate(), because reports may
            // come in as soon as the engine runs.
            fEngine->setDelegate(this);
            fLastTracedProgress = 0.0f;
            // The engine reads from fImageCopy, not from the caller's buffer, so the copy must
            // outlive the engine.
            return fEngine->StartUpdate(port, fImageCopy->data(), static_cast<unsigned long>(fImageCopy->size()));
        });
    }
    return result < 0 ? abandonUpdate(result) : 1;
}

// Undoes a start that failed and hands the error back, so startUpdate() can return it directly.
int NrCalvexDevice::abandonUpdate(int result)
{
    // No engine thread runs: leave update mode rather than stay in it for ever.
    fEngine.deleteEngine();
    finishUpdate();
    return result;
}

int NrCalvexDevice::finishUpdate()
{
    return endUpdate();
}

void NrCalvexDevice::firmwareUpdateProgress(float fraction)
{
    // fLastTracedProgress is passed along to thin out the trace, while the client below is
    // signalled on every call.
    traceProgress(kClassName, fraction, fLastTracedProgress);
    signalClient(DeviceUpdateStatus, NrVariant(fraction));
}

void NrCalvexDevice::firmwareUpdateStateChange(UpdateEngineState state)
{
    _NrTrace("NrCalvexDevice::firmwareUpdateStateChange(UpdateEngineState %s)\n", UpdateEngineStateName(state));
    // The closing work is handed over as a function, so signalEngineState() decides when it runs.
    // The state is captured by value because this call's parameter may be gone by then.
    signalEngineState(state, [this, state] {
        // The unit runs the new image at once: read its version before the
        // client hears of the end, so what it shows then is what the unit has.
        if (state == kUpdateComplete)
            getStatus();
        // Runs for a failed update as well; the version query above is limited to a complete one,
        // and its error does not keep update mode from ending.
        finishUpdate();
    });
}
