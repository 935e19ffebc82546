/*
 * Takes a USB unit through identification, normal use and firmware update. Identification connects
 * the librarian port alone, copies a 24-byte record from its reply and disconnects; normal use
 * asks for three ports. An update claims the device, copies the image, reconnects the librarian
 * port in update mode and hands its stream to an engine, whose final callback releases the claim.
 * Waiting for the engine must not happen under fConnectionLock or fEngineLock, because that
 * callback may need both.
 */
#include "NrQuarionDevice.h"

#include <cstdio>
#include <cstring>

#include "NrDeviceCenterBase.h"
#include "NrQuarionMsgPort.h"
#include "NrThreadPool.h"
#include "NrTlpUpdateEngine.h"
#include "NrTrace.h"

namespace {

const char* const kClassName = "NrQuarionDevice";

uint32_t le32(const unsigned char* p)
{
    // Each byte is widened before its shift, so a high top byte cannot overflow a signed int.
    // Bytes 20 04 23 01 give 0x01230420.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool sameName(const NrString& name, const char* other)
{
    return name.compare(NrString(other), 0, 0, true) == 0;
}

NrDevice* createQuarion(NrDeviceCenterBase* center)
{
    return new NrQuarionDevice(center);
}

int initializeQuarion(NrDevice* device, NrPlatformObject* platform, NrDeviceSupportCallback supported)
{
    return static_cast<NrQuarionDevice*>(device)->initializeForPlatform(platform, supported);
}

} // namespace

const NrDeviceClass NrQuarionDevice::kDeviceClass = {"NrQuarionDevice", createQuarion, initializeQuarion, true, true};

NrProcessDefaults<NrQuarionWaits> NrQuarionDevice::sDefaults;

void UpdateEngineCallback(int event, float progress, int code, void* user)
{
    if (!user)
        return;
    // The engine reports percent and the handler takes a fraction, so 42 arrives there as 0.42.
    static_cast<NrQuarionDevice*>(user)->handleUpdateEngineCallback(event, progress / 100, code);
}

NrQuarionDevice::NrQuarionDevice(NrDeviceCenterBase* center)
    : NrDevice(center), fEditorPort(nullptr), fLibrarianPort(nullptr), fNotificationPort(nullptr),
      fPlatformRecord(nullptr), fImageCopy(nullptr), fEngine(nullptr), fProgressReports(0)
{
    std::memset(fDeviceInfo, 0, sizeof(fDeviceInfo));
}

NrQuarionDevice::~NrQuarionDevice()
{
    // A running update is stopped before its stream goes with the ports.
    deleteEngine();
    _NrTrace("NrQuarionDevice::disconnect()\n");
    {
        std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
        closeHelper();
        disconnectHelper();
    }
    changeToState(kDeviceStateIdle, 8);
    terminateForPlatform();
    std::lock_guard<std::mutex> hold(fEngineLock);
    delete fImageCopy;
    fImageCopy = nullptr;
}

void NrQuarionDevice::deleteEngine()
{
    NrTlpUpdateEngine* engine = nullptr;
    {
        // The pointer is detached under the lock but deleted outside it, since the running
        // update's last callback locks fEngineLock and the delete waits for that update. A
        // callback arriving meanwhile finds fEngine null and skips the engine calls.
        std::lock_guard<std::mutex> hold(fEngineLock);
        engine = fEngine;
        fEngine = nullptr;
    }
    delete engine; // cancels and waits for a running update first
}

void NrQuarionDevice::abandonUpdate()
{
    // A unit whose update did not complete is not left in update mode.
    leaveUpdateMode();
    {
        std::lock_guard<std::mutex> hold(fEngineLock);
        delete fImageCopy;
        fImageCopy = nullptr;
    }
    // The claim goes last, so another startUpdate() cannot make a new image copy while this one is
    // being freed.
    releaseClaim();
}

void NrQuarionDevice::leaveUpdateMode()
{
    if (getState() != kDeviceStateUpdateMode)
        return;
    _NrTrace("update-- NrQuarionDevice leaving update mode after a failed update\n");
    disconnect();
}

// Splits the version into major (8 bits), two minor digits (4 bits each), build (8 bits) and a
// letter byte. 0x01230420 gives "1.23.4": the 0x20 is a space and adds no letter. With build 0 as
// well, 0x01230020 gives "1.23". A zero letter byte keeps the build even when it is 0, so
// 0x01230000 gives "1.23.0". The SHA appears only when there is a letter.
NrString NrQuarionDevice::formatFirmwareVersion(uint32_t version, uint32_t sha)
{
    char text[64];
    int major = static_cast<int>(version >> 24);
    int minor1 = static_cast<int>((version >> 20) & 0xF);
    int minor2 = static_cast<int>((version >> 16) & 0xF);
    int build = static_cast<int>((version >> 8) & 0xFF);
    unsigned letter = version & 0xFF;
    if (letter == 0x20 && build == 0)
        std::snprintf(text, sizeof(text), "%d.%d%d", major, minor1, minor2);
    else if (letter == 0x20)
        std::snprintf(text, sizeof(text), "%d.%d%d.%d", major, minor1, minor2, build);
    else if (letter == 0) // the letter's zero ends the text
        std::snprintf(text, sizeof(text), "%d.%d%d.%d", major, minor1, minor2, build);
    else
        std::snprintf(text, sizeof(text), "%d.%d%d.%d%s \n(SHA: %x)", major, minor1, minor2, build,
                      NrVersionLetter(letter).text(), sha);
    return NrString(text);
}

void NrQuarionDevice::setupMessageChannelParameters()
{
    const NrQuarionWaits w = waits();
    fHeartbeatTimeout = w.heartbeatTimeoutMs;
    fHeartbeatInterval = w.heartbeatIntervalMs;
    _NrTrace("NrQuarionDevice::setupMessageChannelParameters() HeartbeatInterval-- : mtu %d, heartbeatTimeout %d, "
             "heartbeatInterval %d \n",
             static_cast<int>(fMtu), static_cast<int>(fHeartbeatTimeout), static_cast<int>(fHeartbeatInterval));
}

int NrQuarionDevice::initialize(NrPlatformObject* platform, NrDeviceSupportCallback supported)
{
    const bool identified = initializeIdentity(platform, supported);
    // Count one makes the guard single use: surpriseRemoval() and a failed handshake both try it
    // without waiting, and the first to take it shuts the other out. It is ready even when the
    // next check returns early.
    fCrashGuard.init(1);
    std::memset(fDeviceInfo, 0, sizeof(fDeviceInfo));
    if (!identified)
        return NRERR_DEVLIB_DEVICE_NO_PLATFORM_DATA;
    int result = readIdentity(kClassName);
    if (result == 0) {
        setupMessageChannelParameters();
        // The short name tells the floor unit from the rack unit. The MIDI id chosen here is what
        // startUpdate() later gives the engine; with another name, id and official name stay
        // unchanged.
        if (isDeviceQuarion()) {
            std::lock_guard<std::mutex> identity(fIdentityLock);
            if (sameName(fName, "K40")) {
                fMidiId = kMidiIdFloor;
                fOfficialName = QuarionFX_OfficialName;
            } else if (sameName(fName, "K47")) {
                fMidiId = kMidiIdRack;
                fOfficialName = QuarionRack_OfficialName;
            }
        }
        result = connectIfSupported(kClassName);
    }
    traceDeviceInfo();
    return result;
}

// Reads the unit's information record over a temporary connection that has only the librarian
// port. Once that connection has been tried, the device is disconnected whatever the outcome.
int NrQuarionDevice::prepareForDeviceInfo()
{
    {
        std::lock_guard<std::mutex> identity(fIdentityLock);
        fManufacturer = "Norvane";
    }
    _NrTrace("NrQuarionDevice::prepareForDeviceInfo()\n");
    if (!fPlatform.data)
        return NRERR_DEVLIB_NO_PLATFORM_DATA;
    uint32_t productId = 0;
    if (fPlatform.kind == NrPlatformObject::kKindUsb)
        productId = static_cast<NrUSBINFO*>(fPlatform.data)->productId;
    else if (fPlatform.kind == 3)
        productId = *static_cast<uint32_t*>(fPlatform.data);
    else
        return kNotUsb;
    const char* name = productId == 0x4241 ? "K40" : productId == 0x4242 ? "K47" : nullptr;
    if (!name)
        return NRERR_DEVLIB_DEVICE_NOT_SUPPORTED;
    {
        std::lock_guard<std::mutex> identity(fIdentityLock);
        fModel = "ZOL_HD2";
        fName = name;
        fFirmwareVersion = 0;
    }
    // Held from connecting to closing, so no other thread can replace or close the ports in
    // between. It must be recursive, as open() and close() lock it again.
    std::unique_lock<std::recursive_mutex> hold(fConnectionLock);
    int result = connectWithObjHelper(kNoMode, kDeviceInfoMode, kNoMode);
    if (result != 0) {
        _NrTrace("NrQuarionDevice::prepareForDeviceInfo() unable to connect\n");
    } else {
        const char* message = nullptr;
        result = open();
        if (result != 0 && result != NRERR_DEVLIB_DEVICE_FORCE_UPDATE) {
            message = "deviceInfo-- open failed\n";
        } else if (!fLibrarianPort) {
            message = "NrQuarionDevice::prepareForDeviceInfo() NO librarian\n";
        } else if (fLibrarianPort->replyPayloadLength() != kInfoRecordSize) {
            message = "NrQuarionDevice::prepareForDeviceInfo() - issue with DeviceInfo response\n";
        } else {
            // The length test above makes this copy exactly 24 bytes, so the two words read below,
            // at offsets 16 and 20, end at byte 23. A reply of another length leaves the record
            // and the zero version untouched.
            std::memcpy(fDeviceInfo, fLibrarianPort->replyBuffer() + NrQuarionMsgPort::kReplyHeaderSize,
                        kInfoRecordSize);
            _NrTrace("deviceInfo-- data retrieved\n");
            setFirmwareVersion(le32(fDeviceInfo + 16),
                               formatFirmwareVersion(le32(fDeviceInfo + 16), le32(fDeviceInfo + 20)));
            _NrTrace("NrQuarionDevice::prepareForDeviceInfo() ************* nada\n");
            NrThreadPool::sleep(waits().infoSettleMs);
            message = "NrQuarionDevice::prepareForDeviceInfo() ************* nada done \n";
        }
        TraceBridge(message);
        _NrTrace("deviceInfo-- calling close()\n");
        close();
    }
    hold.unlock();
    disconnect();
    return result;
}

int NrQuarionDevice::connectWithObj(NrPlatformObject*)
{
    // Without this reset, a flag left from an earlier connection would make open() return early
    // and leave the new ports unopened.
    fOpened = false;
    return connectWithObjHelper(kEditorMode, kLibrarianMode, kQuarionNotificationMode);
}

// Closes whichever ports exist but keeps their pointers. The editor port, opened first, is closed
// last, and the result is that of the last port closed: with all three present, the editor's.
int NrQuarionDevice::closeHelper()
{
    _NrTrace("NrQuarionDevice::closeHelper() close--\n");
    int result = 0;
    if (fNotificationPort) {
        _NrTrace("NrQuarionDevice::closeHelper() close-- closing pNotificationPort\n");
        result = fNotificationPort->close();
    }
    if (fLibrarianPort) {
        _NrTrace("NrQuarionDevice::closeHelper() close-- closing pLibrarianPort\n");
        result = fLibrarianPort->close();
    }
    if (fEditorPort) {
        _NrTrace("NrQuarionDevice::closeHelper() close-- closing pEditorPort\n");
        result = fEditorPort->close();
    }
    return result;
}

int NrQuarionDevice::disconnect()
{
    _NrTrace("NrQuarionDevice::disconnect()\n");
    int result = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
        closeHelper();
        result = disconnectHelper();
    }
    // Done after the lock is released, as a state change may reach the client, which must not be
    // told while it is held.
    changeToState(kDeviceStateIdle, 8);
    return result;
}

void NrQuarionDevice::surpriseRemoval()
{
    // Taking the guard here keeps a handshake failure that follows the unplugging from being
    // reported to the centre as a crash. The interlock is closed whether or not the guard was
    // free.
    if (fCrashGuard.wait(0))
        _NrTrace("NrQuarionDevice::surpriseRemoval() disconnecting--\n");
    closeInterlock();
}

int NrQuarionDevice::surpriseArrival()
{
    return openInterlock();
}

// Opens the editor, notification and librarian ports in that order, skipping absent ones. A
// negative result stops the sequence and closes them all, so a failed notification port also
// closes the editor port and leaves the librarian port unopened.
int NrQuarionDevice::openHelper()
{
    int r = 0;
    if (fEditorPort) {
        _NrTrace("NrQuarionDevice::openHelper() - opening pEditorPort\n");
        int o = fEditorPort->open();
        if (o == 0) {
            _NrTrace("NrQuarionDevice::openHelper() - pEditorPort opened\n");
        } else {
            _NrTrace("NrQuarionDevice::openHelper() - pEditorPort failed to open, response = %d\n", o);
            r = o;
        }
    } else {
        _NrTrace("NrQuarionDevice::openHelper() no editor port\n");
    }
    if (r < 0) {
        _NrTrace("NrQuarionDevice::openHelper() no notification port\n");
        _NrTrace("NrQuarionDevice::openHelper() no librarian port\n");
        closeHelper();
        return r;
    }
    if (fNotificationPort) {
        r = 0;
        _NrTrace("NrQuarionDevice::openHelper() - opening pNotificationPort\n");
        int o = fNotificationPort->open();
        if (o == 0) {
            _NrTrace("NrQuarionDevice::openHelper() - pNotificationPort opened\n");
        } else {
            _NrTrace("NrQuarionDevice::openHelper() - pNotificationPort failed to open, response = %d\n", o);
            r = o;
        }
    }
    _NrTrace("NrQuarionDevice::openHelper() no notification port\n");
    if (r < 0) {
        _NrTrace("NrQuarionDevice::openHelper() no librarian port\n");
        closeHelper();
        return r;
    }
    if (fLibrarianPort) {
        r = 0;
        _NrTrace("NrQuarionDevice::openHelper() - opening pLibrarianPort\n");
        int o = fLibrarianPort->open();
        if (o == 0) {
            _NrTrace("NrQuarionDevice::openHelper() - pLibrarian opened\n");
        } else {
            _NrTrace("NrQuarionDevice::openHelper() - pLibrarianPort failed to open, response = %d\n", o);
            r = o;
        }
    }
    _NrTrace("NrQuarionDevice::openHelper() no librarian port\n");
    if (r < 0)
        closeHelper();
    return r;
}

int NrQuarionDevice::open()
{
    _NrTrace("NrQuarionDevice::open() open--\n");
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    if (fOpened) {
        _NrTrace("NrQuarionDevice::open(), already opened\n");
        return 0;
    }
    _NrTrace("NrQuarionDevice::open() calling openHelper()\n");
    int r = openHelper();
    if (r == 0) {
        fOpened = true;
    } else {
        _NrTrace("NrQuarionDevice::open() was not able to open msg port(s)\n");
        closeHelper();
    }
    return r;
}

int NrQuarionDevice::close()
{
    _NrTrace("NrQuarionDevice::close() close--\n");
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    if (!fOpened)
        return 0;
    int r = closeHelper();
    fOpened = false;
    return r;
}

IDevicePort* NrQuarionDevice::getPortForMode(ePortMode mode)
{
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    switch (mode) {
    case kEditorMode:
        return fEditorPort;
    case kQuarionNotificationMode:
        return fNotificationPort;
    // Update, librarian and device-information traffic share one port object, which the device
    // continues to own.
    case kUpdateMode:
    case kLibrarianMode:
    case kDeviceInfoMode:
        return fLibrarianPort;
    default:
        return nullptr;
    }
}

void NrQuarionDevice::getDeviceCompositeInfo(NrVariant& info)
{
    // Not composite: the base's single component.
    NrDevice::getDeviceCompositeInfo(info);
    _NrTrace("NrQuarionDevice::getDeviceCompositeInfo()\n");
}

int NrQuarionDevice::versionHandshakeNonsense()
{
    return versionExchange(fLibrarianPort);
}

// A message has an eight-byte header with the payload length, little-endian, in bytes 4 to 7. The
// request announces two bytes and sends two; the reply must announce exactly two as well, but
// their content is not compared.
int NrQuarionDevice::versionExchange(IDevicePort* port)
{
    if (!port)
        return kVersionRequestNotSent;
    const unsigned char request[10] = {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    if (port->write(request, sizeof(request)) != static_cast<int>(sizeof(request)))
        return kVersionRequestNotSent;
    unsigned char reply[64] = {};
    if (port->read(reply, 8) != 8)
        return kVersionReplyBad;
    uint32_t length = le32(reply + 4);
    if (length == 0)
        return kVersionReplyBad;
    // Capped to the 56 bytes left in the buffer after the header. An announced length of 100 reads
    // 56 bytes and then fails, since only 2 is accepted.
    uint32_t take = length < 56 ? length : 56;
    // A payload that does not arrive is a failed exchange too.
    int n = port->read(reply + 8, take);
    if (n < 0 || static_cast<uint32_t>(n) != take)
        return kVersionReplyBad;
    return length == 2 ? 0 : kVersionReplyBad;
}

int NrQuarionDevice::prepareForUpdating()
{
    // The old engine works on the librarian port's stream, so it has to end before disconnect()
    // takes that port away.
    deleteEngine();
    disconnect();
    int result = 0;
    NrQuarionMsgPort* port = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
        int r = connectWithObjHelper(kNoMode, kUpdateMode, kNoMode);
        if (r < 0) {
            _NrTrace("NrQuarionDevice::prepareForUpdating() update--: connectWithObjHelper() failed, response %d\n", r);
            return -3;
        }
        port = fLibrarianPort;
        if (!port)
            return -3;
        port->setUpdateModePause(waits().updateModePauseMs);
        r = port->open();
        if (r != 0) {
            _NrTrace("NrQuarionDevice::prepareForUpdating() update--: unable to put device into update mode, response "
                     "%d\n",
                     r);
            // Two open results are turned into a device state and another error code; the rest are
            // returned unchanged. On these paths update mode is not entered, so leaveUpdateMode()
            // later does nothing.
            if (r == -2008) {
                changeToState(kDeviceStateUpdateModeFailure, 20);
                return NRERR_DEVLIB_DEVICE_FORCE_UPDATE;
            }
            if (r == -2006) {
                changeToState(kDeviceStateUpdateRequired, 20);
                return -9101;
            }
            return r;
        }
        NrThreadPool::sleep(waits().versionPauseMs);
        result = versionHandshakeNonsense();
    }
    // Set even when the version exchange failed: startUpdate() then goes through abandonUpdate(),
    // which disconnects only from this state.
    changeToState(kDeviceStateUpdateMode, 10);
    port->postNotification(NrString("WillBeginUpdate"), NrVariant());
    return result;
}

// Returns 1 once the engine has been started; the outcome comes through
// handleUpdateEngineCallback(). From then on the claim and the image copy belong to the update, so
// success releases neither here, while a failure after the claim gives up both.
int NrQuarionDevice::startUpdate(NrBuffer& image, unsigned int componentHandle)
{
    _NrTrace("update-- NrQuarionDevice::startUpdate() : imageSize %d, COMPHANDLE %d\n",
             static_cast<int>(image.size()), static_cast<int>(componentHandle));
    // A running update reads the copy it was given: a second start must
    // not replace it.
    if (!claimUpdate()) {
        _NrTrace("update-- NrQuarionDevice::startUpdate() refused, an update is already running\n");
        return NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS;
    }
    NrBuffer* copy = nullptr;
    {
        std::lock_guard<std::mutex> hold(fEngineLock);
        copyUpdateImage(fImageCopy, image, kClassName);
        copy = fImageCopy;
    }
    if (!copy) {
        // No memory for the copy: the unit stays free for another start.
        releaseClaim();
        return -1;
    }
    int r = prepareForUpdating();
    if (r < 0) {
        tracePrepareFailed(kClassName, r);
        abandonUpdate();
        return r;
    }
    blockAudio();
    setUpdateInProgress(true);
    IDevicePort* port = getPortForMode(kUpdateMode);
    if (!port) {
        traceNoUpdatePort(kClassName);
        abandonUpdate();
        setUpdateInProgress(false);
        return -1;
    }
    MsgPort_Stream* stream = static_cast<MsgPort_Stream*>(port->getUnderlyingPort());
    if (!stream) {
        _NrTrace("update-- NrQuarionDevice::startUpdate() unable to obtain the stream port from the message port\n");
        abandonUpdate();
        setUpdateInProgress(false);
        return -1;
    }
    NrTlpUpdateEngine* engine = new NrTlpUpdateEngine(getMidiId());
    {
        // Stored before StartUpdate(), so a callback or a cancelUpdate() that comes at once finds
        // the engine. Nothing is overwritten, as prepareForUpdating() has deleted the previous
        // one.
        std::lock_guard<std::mutex> hold(fEngineLock);
        fEngine = engine;
    }
    engine->StartUpdate(stream, UpdateEngineCallback, this, copy->data(), static_cast<unsigned long>(copy->size()));
    return 1;
}

int NrQuarionDevice::cancelUpdate()
{
    // Held through the call, so deleteEngine() cannot detach and delete the engine while it is
    // being asked to stop.
    std::lock_guard<std::mutex> hold(fEngineLock);
    return fEngine ? fEngine->CancelUpdate() : -1;
}

// Started and progress events return at once. The four ending events free the image copy, choose
// the final message and go on to the common ending. The engine is cleaned up but not deleted here,
// since its deletion waits for the very update that is making this call.
void NrQuarionDevice::handleUpdateEngineCallback(int event, float progress, int code)
{
    // The end of an update, whichever it is, is told to the client after
    // the device has let the update go, so that it may start the next one.
    const NrString* final = nullptr;
    switch (event) {
    case kTlpUpdateNotStarted: {
        _NrTrace("update-- NrQuarionDevice::handleUpdateEngineCallback kUpdateError\n");
        std::lock_guard<std::mutex> hold(fEngineLock);
        if (fEngine)
            fEngine->CleanupUpdate();
        delete fImageCopy;
        fImageCopy = nullptr;
        // A client ignores a cancellation: a start failure is a failure.
        final = &DeviceUpdateFailed;
        break;
    }
    case kTlpUpdateStarted:
        _NrTrace("update-- NrQuarionDevice::handleUpdateEngineCallback kUpdateStarted\n");
        return;
    case kTlpUpdateProgress: {
        // Reports to the client are thinned to one in five: counts 0, 5 and 10 are sent, those
        // between are not. The fraction is turned back into percent, 0.42 into 42.
        int before = fProgressReports++;
        if (before % 5 == 0)
            signalClient(DeviceUpdateStatus, NrVariant(progress * 100));
        return;
    }
    case kTlpUpdateCancelled: {
        _NrTrace("update-- NrQuarionDevice::handleUpdateEngineCallback kUpdateCancelled\n");
        std::lock_guard<std::mutex> hold(fEngineLock);
        bool asked = fEngine && fEngine->wasCancelRequested();
        if (fEngine)
            fEngine->CleanupUpdate();
        delete fImageCopy;
        fImageCopy = nullptr;
        // Only a cancel that was asked for is a cancellation; a unit that
        // declined the update has failed it.
        final = asked ? &DeviceUpdateCancelled : &DeviceUpdateFailed;
        break;
    }
    case kTlpUpdateFailed:
    case kTlpUpdateComplete: {
        _NrTrace(event == kTlpUpdateFailed ? "update-- NrQuarionDevice::handleUpdateEngineCallback kUpdateFailed\n"
                                           : "update-- NrQuarionDevice::handleUpdateEngineCallback kUpdateComplete\n");
        std::lock_guard<std::mutex> hold(fEngineLock);
        if (fEngine) {
            fEngine->FinishUpdate();
            fEngine->CleanupUpdate();
        }
        delete fImageCopy;
        fImageCopy = nullptr;
        final = event == kTlpUpdateFailed ? &DeviceUpdateFailed : &DeviceUpdateFinished;
        break;
    }
    default:
        return;
    }
    // The engine lock ended with the case's block, so it is not held while disconnecting. A
    // finished update is left connected here; finishUpdate() disconnects it.
    if (final != &DeviceUpdateFinished)
        leaveUpdateMode();
    releaseClaim();
    setUpdateInProgress(false);
    signalClient(*final, NrVariant(static_cast<int32_t>(code)));
}

void NrQuarionDevice::handlePortNotification(IDevicePort* port, const NrString& name, const NrVariant&)
{
    _NrTrace("NrQuarionDevice::handlePortNotification() -- %s\n", name.getChars());
    if (name == NrString("HandshakeFailed") || name == NrString("ConnectionFailed")) {
        // Failures are accepted from any port, and more than one may report the same loss; the
        // guard lets a single report reach the centre.
        if (fCrashGuard.wait(0)) {
            _NrTrace("NrQuarionDevice::handlePortNotification() disconnecting-- failed\n");
            changeToState(kDeviceStateHandshakeFailed, 41);
            if (fCenter)
                fCenter->handleDeviceCrashed(this);
        }
    } else if (name == NrString("HandshakeSucceeded") && port && port == fEditorPort) {
        // Only the current editor port's success counts; one from another port, or without a port,
        // is ignored.
        changeToState(kDeviceStateHandshakeSucceeded, 50);
    }
}

int NrQuarionDevice::finishUpdate()
{
    // Disconnecting also moves the device from update mode to idle, and its result is what the
    // caller gets.
    int r = disconnect();
    setUpdateInProgress(false);
    return r;
}
