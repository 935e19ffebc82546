/*
 * Holds the shared half of a device: its identity texts and version, its state, its own copy of
 * the platform identity, and the claim that admits one firmware update at a time. Setup runs from
 * initializeIdentity through readIdentity to connectIfSupported, which offers the gathered
 * identity to the client's callback before connecting. State changes are made under fStateLock and
 * announced through the centre once it is released. An update is claimed, prepared, run by an
 * engine of the derived class, and released by releaseUpdate, which also wakes waiters. Identity
 * fields have a lock of their own, because client threads read them while a refresh or an engine
 * rewrites them.
 */
#include "NrDevice.h"

#include <chrono>

#include "NrDeviceCenterBase.h"
#include "NrTrace.h"

namespace {

// A substring test, so a family name matches wherever it stands in the text: "Calvex" is found in
// "Calvex 75".
bool contains(const NrString& text, const char* part)
{
    return text.find(NrString(part)) != NrString::kNotFound;
}

// Unlike contains, this needs the whole text to match; only letter case is ignored.
bool equalsIgnoringCase(const NrString& text, const char* other)
{
    return text.compare(NrString(other), 0, 0, true) == 0;
}

const char* yesNo(bool value)
{
    return value ? "true" : "false";
}

// The payload is a dictionary with one entry, the state widened to a 32-bit integer.
NrVariant stateDictionary(Device_State state)
{
    NrVariant payload;
    payload.initAsDictionary();
    payload["DeviceState"] = NrVariant(static_cast<int32_t>(state));
    return payload;
}

} // namespace

NrDevice::NrDevice(NrDeviceCenterBase* center)
    : fCenter(center), fSupportCallback(nullptr), fMidiId(0xFFFFFFFF), fFirmwareVersion(0),
      fEnvironmentValid(true), fOpened(false), fName("Unknown"), fOfficialName("Unknown"),
      fManufacturer("Unknown"), fModel("Unknown"), fSerialNumber("Unknown"), fFirmwareVersionString("Unknown"),
      fMtu(0), fHeartbeatTimeout(0), fHeartbeatInterval(0), fState(kDeviceStateIdle),
      fPreviousState(kDeviceStateIdle), fUpdateInProgress(false), fUpdateActive(false)
{
    // The base form on purpose: a class's own parameters need its firmware version.
    NrDevice::setupMessageChannelParameters();
}

// Only the platform copy is released here. disconnect is pure virtual at this level, so a derived
// class has to close its port in its own destructor, before this one runs.
NrDevice::~NrDevice()
{
    destroyPlatformObject();
}

int NrDevice::initialize(NrPlatformObject* platform, NrDeviceSupportCallback supported)
{
    fSupportCallback = supported;
    return setupPlatformObject(platform);
}

// Tests the in-progress flag, not the claim, and through the virtual call, so an override of
// isUpdateInProgress changes this answer too.
int NrDevice::safeToDisconnect()
{
    return isUpdateInProgress() ? NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS : 0;
}

// Overwrites fPlatform without releasing what it held, so a caller with a copy in place sets it
// aside first, as setPlatformObj does. A kind other than USB returns 0 and stores nothing.
int NrDevice::setupPlatformObject(NrPlatformObject* platform)
{
    if (!platform || !platform->data)
        return NRERR_DEVLIB_DEVICE_NO_PLATFORM_DATA;
    if (platform->kind == NrPlatformObject::kKindUsb) {
        NrUSBINFO* copy = new NrUSBINFO(*static_cast<NrUSBINFO*>(platform->data));
        fPlatform.kind = NrPlatformObject::kKindUsb;
        fPlatform.data = copy;
    }
    return 0;
}

void NrDevice::destroyPlatformObject()
{
    // The kind tells which type data points to, and delete needs that type. Resetting both fields
    // afterwards makes a second call do nothing.
    if (fPlatform.kind == NrPlatformObject::kKindUsb)
        delete static_cast<NrUSBINFO*>(fPlatform.data);
    fPlatform.kind = NrPlatformObject::kKindNone;
    fPlatform.data = nullptr;
}

int NrDevice::setPlatformObj(NrPlatformObject* platform)
{
    // An unusable identity leaves the device its own.
    if (!platform || !platform->data)
        return NRERR_DEVLIB_DEVICE_NO_PLATFORM_DATA;
    // The new identity may be the device's own copy: copy before releasing.
    NrPlatformObject previous = fPlatform;
    fPlatform.kind = NrPlatformObject::kKindNone;
    fPlatform.data = nullptr;
    // When the caller passes the device's own fPlatform, that object has just been emptied, so the
    // copy is taken from previous, which still holds the old pointer. The old record is deleted
    // only after this.
    int result = setupPlatformObject(platform == &fPlatform ? &previous : platform);
    if (previous.kind == NrPlatformObject::kKindUsb)
        delete static_cast<NrUSBINFO*>(previous.data);
    return result;
}

// The same unit means the same location, vendor and product together. A unit moved to another
// location, or one that comes back with another product identifier, therefore does not match until
// setPlatformObj stores the new identity.
bool NrDevice::matchesObj(NrPlatformObject* platform)
{
    if (!platform || !platform->data || platform->kind != fPlatform.kind)
        return false;
    if (platform->kind != NrPlatformObject::kKindUsb || !fPlatform.data)
        return false;
    const NrUSBINFO* mine = static_cast<const NrUSBINFO*>(fPlatform.data);
    const NrUSBINFO* theirs = static_cast<const NrUSBINFO*>(platform->data);
    return mine->locationId == theirs->locationId && mine->vendorId == theirs->vendorId
        && mine->productId == theirs->productId;
}

bool NrDevice::isEnvironmentValid()
{
    _NrTrace("NrDevice::isEnvironmentValid() environment-- device %s, returning %s\n", getModel().getChars(),
             yesNo(fEnvironmentValid));
    return fEnvironmentValid;
}

void NrDevice::signalClient(const NrString& name, const NrVariant& payload)
{
    if (fCenter)
        fCenter->signalClientNotification(this, name, payload);
}

void NrDevice::signalState(Device_State state)
{
    signalClient(DeviceState, stateDictionary(state));
}

// A request for the current state is traced but leaves fPreviousState alone and tells the client
// nothing, so repeated calls do not lose the state before the last real change.
void NrDevice::changeToState(Device_State state, int tracker)
{
    _NrTrace("Device %s changing state (tracker %d) from %d to %d\n", getName().getChars(), tracker,
             static_cast<int>(getState()), static_cast<int>(state));
    fStateLock.lock();
    if (fState.load() == state) {
        fStateLock.unlock();
        return;
    }
    fPreviousState = fState.load();
    fState.store(state);
    fStateLock.unlock();
    // Sent after the unlock: a client that reacts by calling back, for instance into
    // getPreviousState, needs the same lock.
    signalState(state);
}

bool NrDevice::exchangeState(Device_State state, bool keepUpdateRequired)
{
    fStateLock.lock();
    const Device_State current = fState.load();
    // With keepUpdateRequired, a device waiting for an update stays so: a request for idle then
    // returns false and changes nothing. On true, telling the client is left to the caller.
    if (current == state || (keepUpdateRequired && current == kDeviceStateUpdateRequired)) {
        fStateLock.unlock();
        return false;
    }
    fPreviousState = current;
    fState.store(state);
    fStateLock.unlock();
    return true;
}

void NrDevice::unbrickDevice(Device_State state)
{
    fStateLock.lock();
    if (fState.load() == state) {
        fStateLock.unlock();
        return;
    }
    _NrTrace("Device %s unbricking, state from %d to %d\n", getName().getChars(), static_cast<int>(fState.load()),
             static_cast<int>(state));
    fPreviousState = fState.load();
    fState.store(state);
    fStateLock.unlock();
    signalState(state);
}

// Marks the device as needing an update. The version text is replaced but the version number
// stays, and a second call returns 0 without another notice.
int NrDevice::brickDevice()
{
    fStateLock.lock();
    if (fState.load() == kDeviceStateUpdateRequired) {
        fStateLock.unlock();
        return 0;
    }
    fPreviousState = fState.load();
    fState.store(kDeviceStateUpdateRequired);
    {
        // The identity lock is taken inside the state lock. Keep that order: taking the state lock
        // while holding the identity lock could deadlock against this method.
        std::lock_guard<std::mutex> hold(fIdentityLock);
        fFirmwareVersionString = "Update Required";
    }
    fStateLock.unlock();
    signalState(kDeviceStateUpdateRequired);
    return 0;
}

Device_State NrDevice::getPreviousState()
{
    fStateLock.lock();
    Device_State state = fPreviousState;
    fStateLock.unlock();
    return state;
}

void NrDevice::getDeviceInfo(NrVariant& info)
{
    info.initAsDictionary();
    NrString model;
    {
        // One hold covers all the identity entries, so the version number and its text belong
        // together. The block ends before the virtual isDeviceComposite call, since an override
        // that used getName or getModel would lock this non-recursive mutex twice.
        std::lock_guard<std::mutex> hold(fIdentityLock);
        info["DeviceName"] = NrVariant(fName);
        info["DeviceOfficialName"] = NrVariant(fOfficialName);
        info["DeviceModel"] = NrVariant(fModel);
        info["DeviceSerialNo"] = NrVariant(fSerialNumber);
        info["DeviceMidiId"] = NrVariant(static_cast<uint32_t>(fMidiId));
        info["DeviceFirmwareVersion"] = NrVariant(static_cast<uint32_t>(fFirmwareVersion));
        info["DeviceFirmwareVersionString"] = NrVariant(fFirmwareVersionString);
        model = fModel;
    }
    info["DeviceState"] = NrVariant(static_cast<int32_t>(getState()));
    bool composite = isDeviceComposite();
    info["DeviceSupportsComponentUpdates"] = NrVariant(composite);
    _NrTrace("NrDevice::getDeviceInfo() environment-- device %s, environmentValid %s, componentUpdates %s\n",
             model.getChars(), yesNo(fEnvironmentValid), yesNo(composite));
}

// The base device reports itself as a single component with handle 0, in an array so that it has
// the same shape as a device with several.
void NrDevice::getDeviceCompositeInfo(NrVariant& info)
{
    info.initAsArray();
    _NrTrace("NrDevice::getDeviceCompositeInfo()\n");
    NrVariant component;
    component.initAsDictionary();
    component["ComponentHandle"] = NrVariant(static_cast<int32_t>(0));
    {
        std::lock_guard<std::mutex> hold(fIdentityLock);
        component["ComponentMidiId"] = NrVariant(static_cast<uint32_t>(fMidiId));
        component["ComponentName"] = NrVariant(fOfficialName);
        component["ComponentVersion"] = NrVariant(static_cast<uint32_t>(fFirmwareVersion));
        component["ComponentVersionString"] = NrVariant(fFirmwareVersionString);
    }
    info.append(component);
}

// The base has no drivers to report, so the result is an empty array rather than an unset value.
void NrDevice::getDeviceDriverInfo(NrVariant& info)
{
    info.initAsArray();
    _NrTrace("NrDevice::getDeviceDriverInfo() environment-- device %s, environmentValid %s\n", getModel().getChars(),
             yesNo(fEnvironmentValid));
}

// Defaults for a device's ports; the timeout spans four heartbeat intervals (4000 against 1000).
// An override may pick values by firmware version, which is why the constructor cannot rely on it.
void NrDevice::setupMessageChannelParameters()
{
    fMtu = 256;
    fHeartbeatTimeout = 4000;
    fHeartbeatInterval = 1000;
    _NrTrace("NrDevice::setupMessageChannelParameters() HeartbeatInterval-- : mtu %d, heartbeatTimeout %d, "
             "heartbeatInterval %d \n",
             static_cast<int>(fMtu), static_cast<int>(fHeartbeatTimeout), static_cast<int>(fHeartbeatInterval));
}

// Number and text change under one hold, so getDeviceInfo cannot pair a new number with an old
// text.
void NrDevice::setFirmwareVersion(uint32_t version, const NrString& text)
{
    std::lock_guard<std::mutex> hold(fIdentityLock);
    fFirmwareVersion = version;
    fFirmwareVersionString = text;
}

void NrDevice::setFirmwareVersionString(const NrString& text)
{
    std::lock_guard<std::mutex> hold(fIdentityLock);
    fFirmwareVersionString = text;
}

// Returns a copy, so the text stays valid after a refresh. This getter and those below take
// fIdentityLock themselves and must not be called with it held.
NrString NrDevice::getName() const
{
    std::lock_guard<std::mutex> hold(fIdentityLock);
    return fName;
}

NrString NrDevice::getModel() const
{
    std::lock_guard<std::mutex> hold(fIdentityLock);
    return fModel;
}

NrString NrDevice::getOfficialName() const
{
    std::lock_guard<std::mutex> hold(fIdentityLock);
    return fOfficialName;
}

uint32_t NrDevice::getMidiId() const
{
    std::lock_guard<std::mutex> hold(fIdentityLock);
    return fMidiId;
}

uint32_t NrDevice::getFirmwareVersion() const
{
    std::lock_guard<std::mutex> hold(fIdentityLock);
    return fFirmwareVersion;
}

NrString NrDevice::getFirmwareVersionString() const
{
    std::lock_guard<std::mutex> hold(fIdentityLock);
    return fFirmwareVersionString;
}

void NrDevice::setUpdateInProgress(bool running)
{
    // The flag changes under the mutex the waiters use. Otherwise it could clear between a
    // waiter's test and its sleep, and the wake-up would be missed.
    std::lock_guard<std::mutex> hold(fUpdateWaitLock);
    fUpdateInProgress.store(running);
    if (!running)
        fUpdateEnded.notify_all();
}

bool NrDevice::waitForUpdateToFinish(unsigned ms)
{
    std::unique_lock<std::mutex> hold(fUpdateWaitLock);
    // Tested before sleeping and after each wake, so an idle device returns at once and a spurious
    // wake does not count as the end. A timed wait returns this test's last result: false means
    // the update was still running.
    auto done = [this] { return !fUpdateInProgress.load(); };
    if (ms == 0xFFFFFFFF) {
        fUpdateEnded.wait(hold, done);
        return true;
    }
    return fUpdateEnded.wait_for(hold, std::chrono::milliseconds(ms), done);
}

bool NrDevice::isDeviceCalvex()
{
    return contains(getName(), "Calvex");
}

bool NrDevice::isDeviceCalvex75()
{
    return isDeviceCalvex() && equalsIgnoringCase(getModel(), "Calvex_75");
}

bool NrDevice::isDeviceCalvex150()
{
    return isDeviceCalvex() && equalsIgnoringCase(getModel(), "Calvex_150");
}

bool NrDevice::isDeviceCalvex30()
{
    return isDeviceCalvex() && equalsIgnoringCase(getModel(), "Calvex_30");
}

// Two spellings of the model are accepted, with and without the family prefix.
bool NrDevice::isDeviceCalvexRM90()
{
    return isDeviceCalvex() && (equalsIgnoringCase(getModel(), "Calvex_RM90") || equalsIgnoringCase(getModel(), "RM90"));
}

bool NrDevice::isDeviceCalvexVesk()
{
    return isDeviceCalvex() && equalsIgnoringCase(getModel(), "Calvex_Vesk");
}

bool NrDevice::isDeviceOryn()
{
    return contains(getName(), "Embrix");
}

bool NrDevice::isDeviceOrynFX()
{
    return isDeviceOryn() && equalsIgnoringCase(getModel(), "Embrix_FX");
}

bool NrDevice::isDeviceOrynAmp()
{
    return isDeviceOryn() && equalsIgnoringCase(getModel(), "Embrix_1500");
}

// Here the family is looked up in the model and the member in the name, the reverse of the Calvex
// and Embrix tests above.
bool NrDevice::isDeviceQuarion()
{
    return contains(getModel(), "ZOL_HD2");
}

bool NrDevice::isDeviceQuarionFX()
{
    return isDeviceQuarion() && equalsIgnoringCase(getName(), "K40");
}

bool NrDevice::isDeviceQuarionRack()
{
    return isDeviceQuarion() && equalsIgnoringCase(getName(), "K47");
}

bool NrDevice::isDeviceQuarionControl()
{
    return isDeviceQuarion() && equalsIgnoringCase(getName(), "M62");
}

// For the three endings finish runs before the notice, so a client that reacts by asking about the
// update or starting another finds the cleanup done. Other engine states are passed over silently.
void NrDevice::signalEngineState(UpdateEngineState state, const std::function<void()>& finish)
{
    switch (state) {
    case kUpdateStarted:
        signalClient(DeviceUpdateStarting, NrVariant());
        break;
    case kUpdateCancelled:
        finish();
        signalClient(DeviceUpdateCancelled, NrVariant());
        break;
    case kUpdateFailed:
        finish();
        signalClient(DeviceUpdateFailed, NrVariant());
        break;
    case kUpdateComplete:
        finish();
        signalClient(DeviceUpdateFinished, NrVariant());
        break;
    default:
        break;
    }
}

void NrDevice::traceDeviceInfo(const char* versionEnd, const char* productEnd)
{
    NrString name, model, serial, family, text;
    uint32_t version = 0, midiId = 0;
    {
        // Copies everything in one hold and traces afterwards, so slow trace output does not keep
        // client threads waiting for the identity.
        std::lock_guard<std::mutex> hold(fIdentityLock);
        name = fName;
        model = fModel;
        serial = fSerialNumber;
        family = fOfficialName;
        text = fFirmwareVersionString;
        version = fFirmwareVersion;
        midiId = fMidiId;
    }
    _NrTrace("******************** deviceInfo ******************************\n");
    _NrTrace("productName : %s\n", name.getChars());
    _NrTrace("model       : %s\n", model.getChars());
    _NrTrace("serialNumber: %s\n", serial.getChars());
    _NrTrace("family      : %s\n", family.getChars());
    _NrTrace("firmwareRevision  : 0x%x, (v%s)%s", version, text.getChars(), versionEnd);
    _NrTrace("productId   : 0x%x%s", midiId, productEnd);
    _NrTrace("**************************************************************\n");
}

bool NrDevice::initializeIdentity(NrPlatformObject* platform, NrDeviceSupportCallback supported)
{
    // The qualified call runs the base version directly; a virtual call would re-enter the derived
    // initialize that is using this helper. The official name, serial number and fMidiId are not
    // reset below.
    if (NrDevice::initialize(platform, supported) < 0)
        return false;
    std::lock_guard<std::mutex> hold(fIdentityLock);
    fManufacturer = "Norvane";
    fName = "Unknown";
    fModel = "Unknown";
    fFirmwareVersionString = "Unknown";
    fFirmwareVersion = 0;
    return true;
}

int NrDevice::readIdentity(const char* cls)
{
    // Any nonzero result counts as a failure here, whereas prepareUpdate fails only on negative
    // ones.
    const int result = prepareForDeviceInfo();
    if (result != 0)
        _NrTrace("%s::initialize() - Unable to obtain deviceInfo from the device\n", cls);
    return result;
}

int NrDevice::connectIfSupported(const char* cls)
{
    NrVariant info;
    getDeviceInfo(info);
    // The callback decides from the dictionary just built, so the identity must have been read
    // before this. Without a callback the device is refused.
    if (!fSupportCallback || !fSupportCallback(info)) {
        _NrTrace("%s::initialize() - Unsupported product! %s\n", cls, getName().getChars());
        return NRERR_DEVLIB_DEVICE_NOT_SUPPORTED;
    }
    const int connected = connectWithObj(&fPlatform);
    if (connected == 0) {
        _NrTrace("%s::initialize() - SUCCEEDED connect, response %d\n", cls, connected);
        return 0;
    }
    _NrTrace("%s::initialize() - FAILED to connect, response %d\n", cls, connected);
    // Clears up whatever a half-made connection left. Its result is dropped so that the caller
    // gets the connection's own error.
    disconnect();
    return connected;
}

// ---------------------------------------------------------------- the update lifecycle

bool NrDevice::claimUpdate()
{
    bool idle = false;
    // Test and set in one atomic step: of two threads starting together, one gets true and the
    // other false. A failed exchange writes the current value into idle, hence the local variable.
    return fUpdateActive.compare_exchange_strong(idle, true);
}

bool NrDevice::claimUpdate(const char* cls)
{
    if (claimUpdate())
        return true;
    _NrTrace("update-- %s::startUpdate() - an update is already in progress\n", cls);
    return false;
}

void NrDevice::releaseUpdate()
{
    // The flag is cleared before the claim is given up. In the other order a new update could
    // claim the device and set its flag, only to have this call clear it.
    setUpdateInProgress(false);
    releaseClaim();
}

bool NrDevice::copyUpdateImage(NrBuffer*& copy, const NrBuffer& image, const char* cls)
{
    // The old archive goes first, so two images are not held at once. Setting the pointer to null
    // keeps it valid to delete again if the allocation below throws. An engine still reading the
    // old archive must have ended by now; beginUpdate sees to that.
    delete copy;
    copy = nullptr;
    try {
        copy = new NrBuffer(image);
    } catch (...) {
        if (cls)
            _NrTrace("update-- %s::startUpdate() - no memory for the image copy\n", cls);
        return false;
    }
    return true;
}

int NrDevice::prepareUpdate(const char* cls)
{
    const int result = prepareForUpdating();
    // Only a negative result gives the update up; after zero or more the claim is still held and
    // the caller must end it.
    if (result < 0) {
        tracePrepareFailed(cls, result);
        releaseUpdate();
    }
    return result;
}

int NrDevice::endUpdate()
{
    // Disconnects while the claim is still held, so no new update can start on a port that is
    // being taken down.
    const int result = disconnect();
    releaseUpdate();
    return result;
}

void NrDevice::traceProgress(const char* cls, float fraction, float& last)
{
    // After a trace at 0.50, a report of 0.505 is silent and one of 0.515 is traced and becomes
    // the new mark. A fraction below the mark is not traced, so the caller has to reset last for
    // each new update.
    if (static_cast<double>(fraction) - static_cast<double>(last) >= 0.01) {
        last = fraction;
        _NrTrace("%s::firmwareUpdateProgress() %0.2f\n", cls, static_cast<double>(fraction));
    }
}

void NrDevice::tracePrepareFailed(const char* cls, int result)
{
    _NrTrace("%s::startUpdate() - prepareForUpdating() failed, response %d\n", cls, result);
}

// startEngine traces this when it is handed a null port, just before it returns -1.
void NrDevice::traceNoUpdatePort(const char* cls)
{
    _NrTrace("update-- %s::startUpdate() unable to obtain the update port from the device\n", cls);
}

void NrDevice::traceEngineNotStarted(const char* cls, int result)
{
    _NrTrace("update-- %s::startUpdate() unable to start the update engine, response %d\n", cls, result);
}

// cls is printed twice to form the destructor's name.
void NrDevice::traceEngineLeft(const char* cls)
{
    _NrTrace("%s::~%s() - destroyed on its own update thread, engine left\n", cls, cls);
}

// Carries a class's own wording; beginUpdate sends its endingNote here when the previous engine
// has not yet ended.
void NrDevice::traceStartNote(const char* cls, const char* note)
{
    _NrTrace("update-- %s::startUpdate() - %s\n", cls, note);
}
