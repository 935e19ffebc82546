/*
 * Reads a device's firmware version over a system MIDI port and runs a file dump update over a
 * port made the same way, with names and identifiers from a model record and waits from fTimes.
 * Identification makes a port, opens it, asks for the status and gives the port up again. An
 * update drops the old engine and port, opens a new port and starts an engine that reports back
 * through the firmwareUpdate callbacks. fConnectionLock covers making, opening and deleting the
 * port, fStateLock the fPort pointer, and fIdentityLock the identity fields.
 */
#include "NrMidiDevice.h"

#include <cstring>

#include "NrDeviceCenterBase.h"
#include "NrMidiStatusReply.h"
#include "NrThreadPool.h"
#include "NrTrace.h"

namespace {

const NrString kWillBeginUpdate("WillBeginUpdate");
// A complete SysEx message, with its 0xF0 start and 0xF7 end, so getStatus sends it as it stands.
const unsigned char kSysExDevInquiry[6] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
constexpr int kErrNoStatus = -9402;
constexpr int kErrNoPort = -9403;
// Upper limit in bytes for a read in getStatus's first loop; the second loop offers the whole
// buffer.
constexpr unsigned kIdentityCopy = 20;

} // namespace

NrProcessDefaults<NrMidiDeviceTimes> NrMidiDevice::sDefaults;

NrMidiDevice::NrMidiDevice(NrDeviceCenterBase* center, const NrMidiDeviceModel& model)
    : NrDevice(center), fModelInfo(model), fTimes(times()), fPort(nullptr), fImageCopy(nullptr),
      fLastTracedProgress(0.0f)
{
}

NrMidiDevice::~NrMidiDevice()
{
    // The engine's threads use the port and the archive copy: they end first.
    const bool engineGone = fEngine.deleteEngine();
    // With the engine deleted, disconnect finds nothing to wait for. On the engine's own thread
    // the engine is still in the slot, and disconnect skips the wait there too.
    disconnect();
    terminateForPlatform();
    if (!engineGone)
        traceEngineLeft(fModelInfo.className);
    delete fImageCopy;
    fImageCopy = nullptr;
}

// ---------------------------------------------------------------- identity

int NrMidiDevice::initialize(NrPlatformObject* platform, NrDeviceSupportCallback supported)
{
    const char* cls = fModelInfo.className;
    if (!initializeIdentity(platform, supported))
        return NRERR_DEVLIB_DEVICE_NO_PLATFORM_DATA;

    int result = readIdentity(cls);
    if (result == 0) {
        setupMessageChannelParameters();
        // Models without identityBeforePort had these two fields skipped in prepareForDeviceInfo;
        // a Quarion Control gets them here, once its identity has been read, and before
        // connectIfSupported runs.
        if (!fModelInfo.identityBeforePort && isDeviceQuarion() && isDeviceQuarionControl()) {
            std::lock_guard<std::mutex> identity(fIdentityLock);
            fMidiId = fModelInfo.midiId;
            fOfficialName = *fModelInfo.officialName;
        }
        result = connectIfSupported(cls);
    }
    // Reached after a failed identification as well; only a failure of initializeIdentity returns
    // before it.
    traceDeviceInfo();
    return result;
}

int NrMidiDevice::prepareForDeviceInfo()
{
    const char* cls = fModelInfo.className;
    {
        std::lock_guard<std::mutex> identity(fIdentityLock);
        fManufacturer = "Norvane";
    }
    _NrTrace("%s::prepareForDeviceInfo()\n", cls);
    // These checks come before a port is made, so a unit of the wrong kind or product is refused
    // without any MIDI traffic.
    if (fPlatform.kind != NrPlatformObject::kKindUsb)
        return -9109;
    if (fPlatform.usbInfo() == nullptr)
        return NRERR_DEVLIB_NO_PLATFORM_DATA;
    if (fPlatform.usbInfo()->productId != fModelInfo.usbProductId)
        return NRERR_DEVLIB_DEVICE_NOT_SUPPORTED;
    {
        std::lock_guard<std::mutex> identity(fIdentityLock);
        if (fModelInfo.identityBeforePort) {
            fMidiId = fModelInfo.midiId;
            fOfficialName = *fModelInfo.officialName;
        }
        fModel = fModelInfo.model;
        fName = fModelInfo.name;
        // Cleared first, so that a failed status request does not leave the version of an earlier
        // reading.
        fFirmwareVersion = 0;
    }
    // Both directions use one name. connectWithObjHelper builds the port from these fields, so
    // they must be set before it is called.
    fMidiInputName = *fModelInfo.midiName;
    fMidiOutputName = *fModelInfo.midiName;

    int result = 0;
    {
        // Held from making the port to releasing it, so no other thread can replace it during the
        // query. The helper, open() and close() take the lock again, which works only because it
        // is recursive.
        std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
        result = connectWithObjHelper(kUpdateMode);
        if (result != 0) {
            _NrTrace("%s::prepareForDeviceInfo() unable to connect\n", cls);
        } else if ((result = open()) != 0) {
            _NrTrace("%s::prepareForDeviceInfo() unable to open\n", cls);
        } else {
            result = getStatus();
            if (result == 0)
                _NrTrace("%s::prepareForDeviceInfo() status obtained!\n", cls);
            // Needed although releasePort closes the port too: only close() clears fOpened here.
            // With the flag left set, the next open() would report success without opening the new
            // port.
            close();
        }
        // The port goes before anyone else may take the lock and make one.
        releasePort();
    }
    // An update that began meanwhile owns the state.
    if (!isUpdateActive())
        changeToState(kDeviceStateIdle, 8);
    return result;
}

// Sends the inquiry, polls for the identity reply, then polls for the status reply that carries
// the versions. It blocks for up to beforeRequestMs plus one replyPollMs per poll: 10 identity and
// 20 status polls at 50 ms would add 1500 ms. fPort is used after fStateLock is dropped, so the
// caller must see to it that the port is not deleted meanwhile.
int NrMidiDevice::getStatus()
{
    const char* cls = fModelInfo.className;
    fStateLock.lock();
    NrSystemMidiMsgPort* port = fPort;
    fStateLock.unlock();
    if (port == nullptr)
        return kErrNoStatus;

    NrThreadPool::sleep(fTimes.beforeRequestMs);
    // The send result is only traced; a request that went wrong shows as missing replies and ends
    // in kErrNoStatus.
    const int sent = port->SendSysEx(kSysExDevInquiry, sizeof(kSysExDevInquiry));
    if (fModelInfo.tracesPolls) {
        _NrTrace("***************************************************************\n");
        _NrTrace("%s::getStatus() sent kSysExDevInquiry, response %d \n", cls, sent);
    }

    unsigned char buffer[NrMidiStatusReply::kMaxReply];
    std::memset(buffer, 0, sizeof(buffer));
    for (unsigned poll = 0; poll < fTimes.identityPolls; ++poll) {
        NrThreadPool::sleep(fTimes.replyPollMs);
        const int n = port->readSyx(buffer, kIdentityCopy);
        if (fModelInfo.tracesPolls)
            _NrTrace("%s::getStatus() reading response, responseSize %d \n", cls, n);
        // The sign is tested before the cast, since a result of -1 would otherwise become a length
        // of 4294967295. Running out of polls here is no error: the status loop runs anyway.
        if (n > 0 && NrMidiStatusReply::isIdentityReply(buffer, static_cast<unsigned>(n)))
            break;
    }

    NrMidiStatusReply reply;
    bool found = false;
    for (unsigned poll = 0; poll < fTimes.statusPolls && !found; ++poll) {
        std::memset(buffer, 0, sizeof(buffer));
        NrThreadPool::sleep(fTimes.replyPollMs);
        const int n = port->readSyx(buffer, sizeof(buffer));
        if (fModelInfo.tracesPolls)
            _NrTrace("%s::getStatus() reading extended response, responseSize %d \n", cls, n);
        // A message that parse rejects does not end the loop; the next poll reads another.
        if (n > 0)
            found = reply.parse(buffer, static_cast<unsigned>(n), fModelInfo.statusProductByte);
    }
    if (!found)
        return kErrNoStatus;
    _NrTrace("\t First Image  : %s, %s \n", reply.firstName.getChars(), reply.firstVersion.getChars());
    _NrTrace("\t Second Image : %s, %s \n", reply.secondName.getChars(), reply.secondVersion.getChars());
    setFirmwareVersion(reply.firmwareVersion, reply.firmwareVersionText);
    return 0;
}

// ---------------------------------------------------------------- the port

int NrMidiDevice::connectWithObj(NrPlatformObject*)
{
    // Makes no port; that is left to connectWithObjHelper. Clearing the flag lets the next open()
    // reach the port.
    fOpened = false;
    return 0;
}

int NrMidiDevice::connectWithObjHelper(ePortMode mode)
{
    const char* cls = fModelInfo.className;
    _NrTrace("%s::connectWithObjHelper() : instancing midi port as %s\n", cls, MessagePortModeName(mode));
    if (mode == kNoMode)
        return 0;
    // Without the service no attempt can find anything: give up at once
    // (the service traced its absence).
    NrMidiService* service = NrMidiService::current();
    if (service == nullptr || !service->available())
        return kErrNoPort;
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    // The former port goes before the new one is tried, so after a failure the device has no port
    // at all.
    deletePort();
    NrSystemMidiMsgPort* port = new NrSystemMidiMsgPort(&fPlatform, mode, fMidiInputName, fMidiOutputName);
    port->setTimes(fTimes.port);
    int result = -1;
    // Zero attempts count as one, so initializeForPlatform runs at least once and result does not
    // keep its starting -1.
    const unsigned attempts = fTimes.endpointAttempts ? fTimes.endpointAttempts : 1;
    for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
        result = port->initializeForPlatform();
        if (result == 0)
            break;
        _NrTrace("%s::connectWithObjHelper() unable to initialize NrSystemMidiMsgPort attempt %d of %d \n", cls,
                 static_cast<int>(attempt), static_cast<int>(attempts));
        // The wait follows the last failed attempt too: three failures at 100 ms take 300 ms, with
        // fConnectionLock held throughout.
        NrThreadPool::sleep(fTimes.endpointRetryMs);
    }
    port->addObserver(this);
    if (result < 0) {
        port->removeObserver(this);
        delete port;
        return result;
    }
    fStateLock.lock();
    // Published only after initialisation, so readers of fPort see either null or an initialised
    // port.
    fPort = port;
    fStateLock.unlock();
    return result;
}

void NrMidiDevice::deletePort()
{
    fStateLock.lock();
    NrSystemMidiMsgPort* port = fPort;
    // Taking the pointer out under the lock means that a second caller finds null and cannot
    // delete the same port again. The slower close and delete then run without fStateLock.
    fPort = nullptr;
    fStateLock.unlock();
    if (port) {
        port->close();
        port->removeObserver(this);
        delete port;
    }
}

int NrMidiDevice::disconnect()
{
    // An engine thread may still use the port: it ends before the port goes.
    // Never under the connection lock, which the ending thread takes.
    NrMidiFileDumpUpdateEngine* engine = fEngine.get();
    // The engine's own thread must not wait for itself. The engine is only waited for here, not
    // deleted; it stays in its slot.
    if (engine && !engine->isUpdateThread())
        engine->waitForEnd(NrThreadPool::kWaitForever);
    {
        std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
        releasePort();
    }
    // The client is told outside the connection lock: its list lock comes first.
    changeToState(kDeviceStateIdle, 8);
    return 0;
}

// Takes no lock itself: both callers hold fConnectionLock. It leaves fOpened as it is.
void NrMidiDevice::releasePort()
{
    const char* cls = fModelInfo.className;
    _NrTrace("%s::disconnect()\n", cls);
    _NrTrace("%s::closeHelper() close--\n", cls);
    deletePort();
}

int NrMidiDevice::open()
{
    const char* cls = fModelInfo.className;
    _NrTrace("%s::open() open--\n", cls);
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    // The flag records an open() made here, not the state of the port: an update opens its port
    // directly, which is why isOpen() is asked further down.
    if (fOpened) {
        _NrTrace("%s::open(), already opened\n", cls);
        return 0;
    }
    fStateLock.lock();
    NrSystemMidiMsgPort* port = fPort;
    fStateLock.unlock();
    // The engine reads and writes the open port: it is not reopened under it.
    if (isUpdateActive() && port && port->isOpen())
        return NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS;
    _NrTrace("%s::open() calling openHelper()\n", cls);
    if (port == nullptr)
        return kErrNoPort;
    const int result = port->open();
    if (result == 0) {
        fOpened = true;
        return 0;
    }
    _NrTrace("%s::open() was not able to open msg port(s)\n", cls);
    _NrTrace("%s::closeHelper() close--\n", cls);
    // Closes whatever part of the port the failed attempt may have opened; fOpened is still false,
    // so open() can be tried again.
    port->close();
    return result;
}

int NrMidiDevice::close()
{
    const char* cls = fModelInfo.className;
    _NrTrace("%s::close() close--\n", cls);
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    // An update's port was opened without the flag, so a close() during an update leaves that port
    // open for the engine.
    if (fOpened) {
        _NrTrace("%s::closeHelper() close--\n", cls);
        fStateLock.lock();
        NrSystemMidiMsgPort* port = fPort;
        fStateLock.unlock();
        if (port)
            port->close();
        fOpened = false;
    }
    return 0;
}

IDevicePort* NrMidiDevice::getPortForMode(ePortMode mode)
{
    // Only update mode has a port here. The result may be null, and the device keeps ownership.
    if (mode != kUpdateMode)
        return nullptr;
    fStateLock.lock();
    IDevicePort* port = fPort;
    fStateLock.unlock();
    return port;
}

void NrMidiDevice::handlePortNotification(IDevicePort*, const NrString& name, const NrVariant&)
{
    _NrTrace("%s::handlePortNotification() -- %s\n", fModelInfo.className, name.getChars());
}

// Only asks a running update to cancel. Waiting for the engine and deleting the port are left to
// disconnect().
void NrMidiDevice::surpriseRemoval()
{
    _NrTrace("%s::surpriseRemoval()\n", fModelInfo.className);
    NrMidiFileDumpUpdateEngine* engine = fEngine.get();
    if (isUpdateInProgress() && engine)
        engine->CancelUpdate();
}

// ---------------------------------------------------------------- update

int NrMidiDevice::prepareForUpdating()
{
    const char* cls = fModelInfo.className;
    // False means that the caller is the old engine's own thread, which cannot retire itself, so
    // no new update can start from there. On success the slot is empty, as the later fEngine.set
    // requires.
    if (!fEngine.deleteEngine())
        return NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS;
    disconnect();
    NrSystemMidiMsgPort* port = nullptr;
    int result = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
        result = connectWithObjHelper(kUpdateMode);
        if (result < 0) {
            _NrTrace("%s::prepareForUpdating() update--: connectWithObjHelper() failed, response %d\n", cls, result);
            // The cause survives only in the trace: a missing MIDI service, -9403 from the helper,
            // reaches the caller as -3.
            return -3;
        }
        fStateLock.lock();
        port = fPort;
        fStateLock.unlock();
        // The port itself, not open(): the opened flag stays clear.
        result = port ? port->open() : kErrNoPort;
    }
    if (result != 0) {
        _NrTrace("%s::prepareForUpdating() update--: unable to put device into update mode, response %d\n", cls,
                 result);
        return result;
    }
    // The client is told outside the connection lock: its list lock comes first.
    changeToState(kDeviceStateUpdateMode, 10);
    port->postNotification(kWillBeginUpdate, NrVariant());
    return 0;
}

// Returns 1 once the engine has started and a negative code otherwise. A refusal by beginUpdate is
// returned directly; later failures go through abandonUpdate, which ends the update begun here.
// componentHandle is only traced.
int NrMidiDevice::startUpdate(NrBuffer& image, unsigned int componentHandle)
{
    const char* cls = fModelInfo.className;
    _NrTrace("update-- %s::startUpdate() : imageSize %d, COMPHANDLE %d\n", cls, static_cast<int>(image.size()),
             static_cast<int>(componentHandle));
    int result = beginUpdate(cls, fEngine, fImageCopy, image);
    if (result < 0)
        return result;

    result = prepareForUpdating();
    if (result < 0) {
        tracePrepareFailed(cls, result);
        return abandonUpdate(result);
    }
    {
        // Keeps the port from being replaced between fetching it and handing it to the engine.
        std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
        result = startEngine(cls, getPortForMode(kUpdateMode), [this](IDevicePort* port) {
            NrMidiFileDumpUpdateEngine* engine =
                new NrMidiFileDumpUpdateEngine(getMidiId(), fModelInfo.packetSize, fModelInfo.fileName);
            engine->setTimes(fTimes.engine);
            // Stored before initialize, so that if that or StartUpdate fails, abandonUpdate finds
            // the engine in the slot and deletes it.
            fEngine.set(engine);
            int started = engine->initialize();
            if (started >= 0) {
                // The delegate and the progress mark are set before StartUpdate, because callbacks
                // may come as soon as the engine's thread runs.
                engine->setDelegate(this);
                fLastTracedProgress = 0.0f;
                // The engine gets a pointer into fImageCopy, not into the caller's image, so the
                // copy must outlive the engine's thread.
                started = engine->StartUpdate(port, fImageCopy->data(), static_cast<unsigned long>(fImageCopy->size()));
            }
            return started;
        });
    }
    // No engine thread runs: the device leaves update mode at once.
    return result < 0 ? abandonUpdate(result) : 1;
}

// Also serves failures from before an engine was made, since deleteEngine accepts an empty slot.
// The code is handed back unchanged, so startUpdate can return the call directly.
int NrMidiDevice::abandonUpdate(int result)
{
    fEngine.deleteEngine();
    finishUpdate();
    return result;
}

int NrMidiDevice::finishUpdate()
{
    return endUpdate();
}

void NrMidiDevice::firmwareUpdateProgress(float fraction)
{
    traceProgress(fModelInfo.className, fraction, fLastTracedProgress);
    // Signalled for each report, while fLastTracedProgress goes to the tracing alone.
    signalClient(DeviceUpdateStatus, NrVariant(fraction));
}

void NrMidiDevice::firmwareUpdateStateChange(UpdateEngineState state)
{
    _NrTrace("%s::firmwareUpdateStateChange(UpdateEngineState %s)\n", fModelInfo.className,
             UpdateEngineStateName(state));
    signalEngineState(state, [this, state] {
        // A finished update leaves a new version to read.
        if (state == kUpdateComplete) {
            // Emptied before the query, so a device that does not answer shows no version rather
            // than the old one. The result of getStatus is not used: the update ends either way.
            setFirmwareVersionString("");
            getStatus();
        }
        // The engine stays in its slot after this; the next prepareForUpdating or the destructor
        // deletes it.
        finishUpdate();
    });
}
