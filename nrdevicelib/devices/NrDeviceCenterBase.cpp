/*
 * Keeps devices on a connected, a disconnected and a transitioning list, keyed by handle, and
 * reports their moves to one client delegate. A refresh parks the connected devices on the
 * transitioning list, lets the enumeration move back those it finds, and sends the rest to the
 * disconnected list. Queries take only the list lock, while refreshes and changes of the active
 * device hold the centre lock as well. The list moves that notify release the list lock before
 * they call the client. Initialize starts the watch thread and waits for its report; terminate
 * lets updates and background threads end before it deletes devices.
 */
#include "NrDeviceCenterBase.h"

#include "NrDevice.h"
#include "NrThreadPool.h"
#include "NrTrace.h"

// Counting from 1 leaves 0 free: handleFromDevice returns it for an unlisted device, and
// notifications use it when they concern no particular device.
std::atomic<uint32_t> gDevHandleCounter{1};

namespace {

// Delegate calls in flight on this thread, so that a handler that replaces
// the delegate does not wait for itself.
thread_local int tDelegateDepth = 0;

const NrString kActiveDevice("ActiveDevice");

// The MIDI port's answer when the unit's endpoints never appeared; the
// device has looked for them for its whole search by then.
constexpr int kMidiEndpointsNotFound = -9403;

// Scope lock for NrMutex. Functions that must let go of the list lock before they call the
// delegate lock and unlock by hand instead.
class Hold {
public:
    explicit Hold(NrMutex& mutex) : fMutex(mutex) { fMutex.lock(); }
    ~Hold() { fMutex.unlock(); }
    // A copy would unlock the same mutex a second time in its destructor.
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    NrMutex& fMutex;
};

// Moves the entry of handle from one list to another.
void moveEntry(NrDeviceList& from, NrDeviceList& to, unsigned handle, NrDevice* device)
{
    // The entry is added to the target before it leaves the source, so the device is on at least
    // one list at each moment. Handle and device come by value because callers pass n->key and
    // n->value, and the node behind them may be gone after Remove. The caller holds the list lock.
    to.SetItem(handle, device);
    from.Remove(handle);
}

} // namespace

// A watch thread id of 0 means that no thread runs, which is what joinWatchThread tests. The
// update wait starts at the largest 32-bit value, so terminate gives up on a running update early
// only after setUpdateEndWait has set a shorter time.
NrDeviceCenterBase::NrDeviceCenterBase()
    : fWatchThreadId(0), fActiveDevice(nullptr), fSelectionMode(DeviceSelectionMode(0)), fSupportCallback(nullptr),
      fInterlockDeparted(false), fUpdateStarting(nullptr), fWatchResult(0), fReadySignalled(false), fUpdateEndWait(0xFFFFFFFF),
      fIdentificationAttempts(3),
      fDelegate(nullptr), fDelegateContext(nullptr), fDelegateCalls(0)
{
}

NrDeviceCenterBase::~NrDeviceCenterBase()
{
    // The devices went with terminate; the list nodes go with the dictionaries.
}

unsigned NrDeviceCenterBase::listCount(NrDeviceList& list)
{
    return list.Count();
}

// The device itself decides through matchesObj whether it is the given platform object; the first
// match wins. Entries with a null device are skipped. Without a match *handle stays untouched, so
// callers test the returned pointer first. The caller holds the list lock for the walk and for as
// long as it relies on the entry.
NrDevice* NrDeviceCenterBase::matchIn(NrDeviceList& list, NrPlatformObject* platform, unsigned* handle)
{
    for (NrDeviceList::Node* n = list.First(); n; n = list.Next(n)) {
        if (n->value && n->value->matchesObj(platform)) {
            if (handle)
                *handle = n->key;
            return n->value;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- delegate

void NrDeviceCenterBase::setNotificationDelegate(INrDeviceLibNotificationDelegate* delegate, void* context)
{
    // The wait below releases this lock while it sleeps, which lets deliverToDelegate take it to
    // count its call down. Calls that begin after the exchange already read the new delegate.
    std::unique_lock<std::mutex> hold(fDelegateLock);
    fDelegate = delegate;
    fDelegateContext = delegate ? context : nullptr;
    // Calls already under way on other threads finish before the old delegate
    // may go. From inside a notification the wait could close a circle with
    // a thread that waits for a lock the caller holds, so it is not done there.
    if (tDelegateDepth == 0)
        fDelegateIdle.wait(hold, [this] { return fDelegateCalls == 0; });
}

void NrDeviceCenterBase::deliverToDelegate(DEVHANDLE device, const NrString& name, const NrVariant& payload)
{
    INrDeviceLibNotificationDelegate* delegate;
    void* context;
    {
        std::lock_guard<std::mutex> hold(fDelegateLock);
        delegate = fDelegate;
        context = fDelegateContext;
        if (!delegate)
            return;
        // Counted in the same locked section that reads the pointer. Otherwise
        // setNotificationDelegate could see a count of 0 in between and return while this thread
        // is about to call the old delegate.
        ++fDelegateCalls;
    }
    // The handler runs without fDelegateLock, so it may itself replace the delegate or cause
    // further notifications. The depth is a counter because such calls nest: a notification sent
    // from inside a handler takes it from 1 to 2 and back to 1, and the thread still counts as
    // inside.
    ++tDelegateDepth;
    delegate->handleNrDeviceLibNotification(device, name, payload, context);
    --tDelegateDepth;
    std::lock_guard<std::mutex> hold(fDelegateLock);
    // Only the last call to end wakes a waiting setNotificationDelegate. With two calls in flight
    // the first brings the count to 1 and wakes nobody, the second brings it to 0.
    if (--fDelegateCalls == 0)
        fDelegateIdle.notify_all();
}

void NrDeviceCenterBase::signalClientNotification(NrDevice* device, const NrString& name, const NrVariant& payload)
{
    // A device that is on no list is reported with handle 0. The list lock taken for the lookup is
    // free again before the client is called.
    deliverToDelegate(handleFromDevice(device), name, payload);
}

void NrDeviceCenterBase::requestDeviceReEnumeration()
{
    // Handle 0 ties the notice to no single device. The lists are left as they are.
    deliverToDelegate(0, DeviceDisconnect, NrVariant());
}

// ---------------------------------------------------------------- watch thread

int NrDeviceCenterBase::watchThreadProc(void* center)
{
    if (!center)
        return 0;
    NrDeviceCenterBase* self = static_cast<NrDeviceCenterBase*>(center);
    self->watchThread();
    // A body that ended without reporting must not leave initialize waiting.
    self->signalWatchReady(NRERR_DEVLIB_WATCH_THREAD_FAILED);
    return 0;
}

void NrDeviceCenterBase::signalWatchReady(int result)
{
    // The first report wins. After a body that reported 0 and later ended, the fallback call in
    // watchThreadProc stops here and the stored 0 stands.
    if (fReadySignalled.exchange(true))
        return;
    // Stored before the signal, because initialize reads the result as soon as it wakes.
    fWatchResult.store(result);
    fReady.signal();
}

void NrDeviceCenterBase::joinWatchThread()
{
    if (fWatchThreadId == 0)
        return;
    NrThreadPool::sharedInstance()->waitForExit(fWatchThreadId, NrThreadPool::kWaitForever);
    // Cleared so that a second call returns at once instead of waiting for a thread that has
    // ended.
    fWatchThreadId = 0;
}

int NrDeviceCenterBase::initialize(bool, NrDeviceSupportCallback supported, bool enumerate)
{
    fSupportCallback = supported;
    // The event, the flag and the result are reset before the thread exists. Reset afterwards,
    // they could wipe out a report the new thread had already made, and the wait below would not
    // end.
    fReady.reset();
    fReadySignalled.store(false);
    fWatchResult.store(0);
    bool started = false;
    unsigned int id = 0;
    try {
        started = NrThreadPool::sharedInstance()->create(watchThreadProc, this, &id);
    } catch (eNrException) {
        started = false;
    }
    if (!started) {
        _NrTrace("NrDeviceCenterBase::initialize() - the watch thread could not be started\n");
        return NRERR_DEVLIB_WATCH_THREAD_FAILED;
    }
    fWatchThreadId = id;
    // This wait has no fallback of its own; it relies on watchThreadProc reporting a failure when
    // the body returns without having reported.
    fReady.wait(0xFFFFFFFF);
    int watching = fWatchResult.load();
    if (watching < 0) {
        _NrTrace("NrDeviceCenterBase::initialize() - the watch thread cannot watch the bus, response %d\n",
                 watching);
        // The thread still uses this object until it has ended, so a failed start waits for it
        // before returning. The caller gets the general error code; the thread's own response
        // appears only in the trace.
        joinWatchThread();
        return NRERR_DEVLIB_WATCH_THREAD_FAILED;
    }
    if (enumerate) {
        // The watch thread may already be handling bus changes by now. The centre lock keeps this
        // first enumeration and a refresh from working on the lists together.
        Hold centre(fCenterLock);
        enumerateDevices(true);
    }
    return 0;
}

// ---------------------------------------------------------------- termination

void NrDeviceCenterBase::waitForUpdates()
{
    // Devices are collected under the list lock but waited for without it. An update that sends a
    // notification needs that lock to find its handle, so holding it here could keep the update
    // from ending.
    NrArray<NrDevice*> updating;
    {
        Hold list(fListLock);
        for (NrDeviceList* l : {&fConnected, &fDisconnected})
            for (NrDeviceList::Node* n = l->First(); n; n = l->Next(n))
                if (n->value && n->value->isUpdateInProgress())
                    updating.append(n->value);
    }
    for (unsigned i = 0; i < updating.count(); ++i) {
        _NrTrace("NrDeviceCenterBase::terminate() - waiting for the update of device %s\n",
                 updating.get(i)->getModel().getChars());
        updating.get(i)->waitForUpdateToFinish(fUpdateEndWait);
    }
}

int NrDeviceCenterBase::terminate()
{
    waitForUpdates();
    // Background threads of the devices end before the centre lock is taken,
    // so that one inside a client's handler can still reach the library.
    {
        // Same pattern as in waitForUpdates: the list lock covers only the collecting, because a
        // device's background thread may need it before it can end.
        NrArray<NrDevice*> devices(8, 8);
        {
            Hold list(fListLock);
            for (NrDeviceList* l : {&fConnected, &fDisconnected})
                for (NrDeviceList::Node* n = l->First(); n; n = l->Next(n))
                    if (n->value)
                        devices.append(n->value);
        }
        for (unsigned i = 0; i < devices.count(); ++i)
            devices.get(i)->prepareForDeletion();
    }
    Hold centre(fCenterLock);
    // Cleared before the deletion, so that the active pointer does not outlive its device.
    storeActiveDevice(nullptr);
    for (NrDeviceList* l : {&fConnected, &fDisconnected}) {
        for (NrDeviceList::Node* n = l->First(); n; n = l->Next(n)) {
            NrDevice* device = n->value;
            if (device && device->isUpdateInProgress()) {
                // Its engine still runs on the device: leaving it is the lesser harm.
                _NrTrace("NrDeviceCenterBase::terminate() - device %s still updating, not deleted\n",
                         device->getModel().getChars());
                continue;
            }
            delete device;
        }
    }
    Hold list(fListLock);
    // The lists hold plain pointers, so emptying them deletes no device; the loop above did that.
    // A device skipped there for its running update stays alive but can no longer be reached by
    // handle.
    fConnected = NrDeviceList();
    fDisconnected = NrDeviceList();
    return 0;
}

// ---------------------------------------------------------------- lookups

NrDevice* NrDeviceCenterBase::deviceFromHandle(DEVHANDLE device)
{
    // Only the connected and the disconnected list are searched, and a handle found on neither
    // gives null. The per-handle queries turn that null into a neutral answer such as false, idle
    // or an empty container.
    Hold list(fListLock);
    NrDeviceList::Node* n = fConnected.Lookup(device);
    if (!n)
        n = fDisconnected.Lookup(device);
    return n ? n->value : nullptr;
}

DEVHANDLE NrDeviceCenterBase::handleFromDevice(NrDevice* device)
{
    if (!device)
        return 0;
    // A device keeps its handle while a refresh holds it in transit: a notice it
    // sends meanwhile (a failed update marking it for update) is still its own.
    Hold list(fListLock);
    // Devices are stored by handle, so the way back is a linear search by pointer. The result is 0
    // when no list holds the device.
    for (NrDeviceList* l : {&fConnected, &fTransitioning, &fDisconnected})
        for (NrDeviceList::Node* n = l->First(); n; n = l->Next(n))
            if (n->value == device)
                return n->key;
    return 0;
}

NrDevice* NrDeviceCenterBase::connectedDeviceFromPlatformObj(NrPlatformObject* platform)
{
    Hold list(fListLock);
    return matchIn(fConnected, platform, nullptr);
}

NrDevice* NrDeviceCenterBase::disconnectedDeviceFromPlatformObj(NrPlatformObject* platform)
{
    Hold list(fListLock);
    return matchIn(fDisconnected, platform, nullptr);
}

bool NrDeviceCenterBase::isDeviceOnConnectedList(NrPlatformObject* platform)
{
    return connectedDeviceFromPlatformObj(platform) != nullptr;
}

bool NrDeviceCenterBase::isDeviceOnDisconnectedList(NrPlatformObject* platform)
{
    return disconnectedDeviceFromPlatformObj(platform) != nullptr;
}

bool NrDeviceCenterBase::listedUsbName(NrPlatformObject* platform, NrString& name)
{
    Hold list(fListLock);
    for (NrDeviceList* l : {&fConnected, &fTransitioning, &fDisconnected}) {
        NrDevice* device = matchIn(*l, platform, nullptr);
        // A matching device without USB information does not end the search; the next list is
        // tried. The name is copied while the list lock is held.
        NrUSBINFO* info = device ? device->getPlatformObj()->usbInfo() : nullptr;
        if (info) {
            name = info->name;
            return true;
        }
    }
    return false;
}

bool NrDeviceCenterBase::isDeviceOnTransitioningList(NrPlatformObject* platform)
{
    Hold list(fListLock);
    return matchIn(fTransitioning, platform, nullptr) != nullptr;
}

// The whole-list reads take the list lock only, which no one holds across a
// device's identification, so a client's query answers while a refresh runs.
// A device that the running refresh has not found again yet (transitioning)
// still counts as connected until the refresh decides.
void NrDeviceCenterBase::getConnectedDevices(NrArray<unsigned int>& handles)
{
    Hold list(fListLock);
    handles.clear();
    NrDeviceList::Node* c = fConnected.First();
    NrDeviceList::Node* t = fTransitioning.First();
    while (c || t) {
        NrDeviceList::Node* n;
        // Merges two lists by taking the smaller key at each step, which gives ascending handles
        // as long as each list is walked in key order. Connected 2 and 5 with transitioning 3 give
        // 2, 3, 5, so a device in transit keeps its place in the result while a refresh runs.
        if (c && (!t || c->key < t->key)) {
            n = c;
            c = fConnected.Next(c);
        } else {
            n = t;
            t = fTransitioning.Next(t);
        }
        NrDevice* device = n->value;
        int state = static_cast<int>(device->getState());
        // A device whose environment is still being checked is held back from the client. The next
        // test also holds back one whose check has ended without a valid environment; devices in
        // other states are listed.
        if (state == kDeviceStateVerifyingEnvironment) {
            _NrTrace("NrDeviceCenterBase::getConnectedDevices() environment-- EXCLUDING- device (%s) state == %d\n",
                     device->getModel().getChars(), state);
            continue;
        }
        if (state == kDeviceStateEnvironmentVerified && !device->isEnvironmentValid()) {
            _NrTrace("NrDeviceCenterBase::getConnectedDevices() environment-- EXCLUDING- device (%s) state == %d, "
                     "waiting on flag\n",
                     device->getModel().getChars(), state);
            continue;
        }
        _NrTrace("NrDeviceCenterBase::getConnectedDevices() environment-- INCLUDING- device (%s) state == %d\n",
                 device->getModel().getChars(), state);
        handles.append(n->key);
    }
    _NrTrace("NrDeviceCenterBase - returning connected device list with %d elements\n",
             static_cast<int>(handles.count()));
}

void NrDeviceCenterBase::getDisconnectedDevices(NrArray<unsigned int>& handles)
{
    Hold list(fListLock);
    handles.clear();
    for (NrDeviceList::Node* n = fDisconnected.First(); n; n = fDisconnected.Next(n))
        handles.append(n->key);
}

bool NrDeviceCenterBase::isDeviceConnected(DEVHANDLE device)
{
    // Goes through getConnectedDevices so that both give the same answer: a device in transit
    // counts as connected, one whose environment is still being verified does not.
    NrArray<unsigned int> handles(8, 8);
    getConnectedDevices(handles);
    return handles.indexOf(device) != NrArray<unsigned int>::kNotFound;
}

bool NrDeviceCenterBase::isDeviceComposite(DEVHANDLE device)
{
    NrDevice* d = deviceFromHandle(device);
    return d ? d->isDeviceComposite() : false;
}

Device_State NrDeviceCenterBase::getDeviceState(DEVHANDLE device)
{
    NrDevice* d = deviceFromHandle(device);
    return d ? d->getState() : kDeviceStateIdle;
}

void NrDeviceCenterBase::getDeviceInfo(DEVHANDLE device, NrVariant& info)
{
    // Initialised before the lookup, so an unknown handle yields an empty dictionary rather than
    // whatever the caller passed in. The two queries below do the same with an array.
    info.initAsDictionary();
    NrDevice* d = deviceFromHandle(device);
    if (d)
        d->getDeviceInfo(info);
}

void NrDeviceCenterBase::getDeviceCompositeInfo(DEVHANDLE device, NrVariant& info)
{
    info.initAsArray();
    _NrTrace("NrDeviceCenterBase::getDeviceCompositeInfo() Environment-- for DEVHANDLE %d\n",
             static_cast<int>(device));
    NrDevice* d = deviceFromHandle(device);
    if (d)
        d->getDeviceCompositeInfo(info);
}

void NrDeviceCenterBase::getDeviceDriverInfo(DEVHANDLE device, NrVariant& info)
{
    info.initAsArray();
    _NrTrace("NrDeviceCenterBase::getDeviceDriverInfo() Environment-- for DEVHANDLE %d\n", static_cast<int>(device));
    NrDevice* d = deviceFromHandle(device);
    if (d)
        d->getDeviceDriverInfo(info);
}

bool NrDeviceCenterBase::isEnvironmentValid(DEVHANDLE device)
{
    _NrTrace("NrDeviceCenterBase::isEnvironmentValid() Environment-- for DEVHANDLE %d\n", static_cast<int>(device));
    NrDevice* d = deviceFromHandle(device);
    return d ? d->isEnvironmentValid() : false;
}

IDevicePort* NrDeviceCenterBase::getDevicePort(DEVHANDLE device, ePortMode mode)
{
    NrDevice* d = deviceFromHandle(device);
    return d ? d->getPortForMode(mode) : nullptr;
}

// Generates one query per device family. The name serves both for the method here and for the one
// called on the device, so the two must be spelled alike. An unknown handle answers false.
#define NR_PREDICATE(name)                                                                                            \
    bool NrDeviceCenterBase::name(DEVHANDLE device)                                                                   \
    {                                                                                                                 \
        NrDevice* d = deviceFromHandle(device);                                                                       \
        return d ? d->name() : false;                                                                                 \
    }
NR_PREDICATE(isDeviceCalvex)
NR_PREDICATE(isDeviceCalvex75)
NR_PREDICATE(isDeviceCalvex150)
NR_PREDICATE(isDeviceCalvexRM90)
NR_PREDICATE(isDeviceCalvexVesk)
NR_PREDICATE(isDeviceCalvex30)
NR_PREDICATE(isDeviceOryn)
NR_PREDICATE(isDeviceOrynFX)
NR_PREDICATE(isDeviceOrynAmp)
NR_PREDICATE(isDeviceWireless)
#undef NR_PREDICATE

bool NrDeviceCenterBase::isDevicePresent(const NrString& name)
{
    Hold list(fListLock);
    for (NrDeviceList::Node* n = fConnected.First(); n; n = fConnected.Next(n))
        if (n->value->getName() == name)
            return true;
    return false;
}

bool NrDeviceCenterBase::isDeviceActive(const NrString& name)
{
    // The list lock is taken first and the active lock inside activeDevice second. No function
    // here takes them the other way round, and new code must keep that order.
    Hold list(fListLock);
    NrDevice* active = activeDevice();
    return active && active->getName() == name;
}

// ---------------------------------------------------------------- active device

NrDevice* NrDeviceCenterBase::activeDevice()
{
    Hold active(fActiveLock);
    return fActiveDevice;
}

void NrDeviceCenterBase::storeActiveDevice(NrDevice* device)
{
    Hold active(fActiveLock);
    fActiveDevice = device;
}

DEVHANDLE NrDeviceCenterBase::getActiveDevice()
{
    // activeDevice has released its lock before handleFromDevice takes the list lock. The result
    // is 0 when there is no active device.
    return handleFromDevice(activeDevice());
}

int NrDeviceCenterBase::setActiveDevice(DEVHANDLE device, bool alreadyLocked)
{
    // With alreadyLocked the caller holds the centre lock and keeps it. The overload called below
    // takes the lock again on the same thread, so this code depends on NrMutex being recursive.
    if (!alreadyLocked)
        fCenterLock.lock();
    _NrTrace("NrDeviceCenterBase::setActiveDevice(DEVHANDLE)\n");
    // An unknown handle gives null, which the overload treats as a request to have no active
    // device: it closes the present one and returns 0.
    NrDevice* d = deviceFromHandle(device);
    int result = setActiveDevice(d, true);
    if (!alreadyLocked)
        fCenterLock.unlock();
    return result;
}

int NrDeviceCenterBase::setActiveDevice(NrDevice* device, bool open)
{
    Hold centre(fCenterLock);
    // Nothing to do when the device is already active and either no opening is asked for or it is
    // open. An active but closed device goes on to be opened.
    if (device == activeDevice() && (!open || (device && device->isOpened())))
        return 0;
    _NrTrace("NrDeviceCenterBase::setActiveDevice()\n");
    closeActiveDevice();
    int result = 0;
    // Stored before opening, because openActiveDevice takes its device from there. If that fails,
    // it also closes the device through the same pointer, so the pointer is cleared only
    // afterwards.
    storeActiveDevice(device);
    if (device && open) {
        result = openActiveDevice();
        // The two negative codes count as opened, just as in openActiveDevice. The two tests must
        // stay alike, or a device could be moved to the connected list there and dropped as active
        // here. The code itself is still returned to the caller.
        if (result == 0 || result == -2008 || result == -2006) {
            _NrTrace("%s is the new active device\n", device->getName().getChars());
        } else {
            _NrTrace("%s failed to open.\n", device->getName().getChars());
            storeActiveDevice(nullptr);
        }
    }
    // Sent after a failed opening too, then with handle 0 because the active device has been
    // cleared. The centre lock is still held during this call.
    deliverToDelegate(handleFromDevice(activeDevice()), kActiveDevice, NrVariant());
    return result;
}

int NrDeviceCenterBase::setActiveDeviceFromIndex(int index, bool open)
{
    NrDevice* device = nullptr;
    {
        // The index is a position in the connected list, not a handle: with connected handles 4
        // and 7, index 1 selects 7. A negative index or one past the end selects nothing and gives
        // -1. The list lock is released before setActiveDevice, which takes the centre lock, since
        // the centre lock comes first in the lock order.
        Hold list(fListLock);
        int i = 0;
        for (NrDeviceList::Node* n = fConnected.First(); n; n = fConnected.Next(n), ++i)
            if (i == index)
                device = n->value;
    }
    if (!device)
        return -1;
    return setActiveDevice(device, open);
}

int NrDeviceCenterBase::setActiveDeviceFromName(const NrString& name, bool open)
{
    NrDevice* device = nullptr;
    {
        Hold list(fListLock);
        for (NrDeviceList::Node* n = fConnected.First(); n && !device; n = fConnected.Next(n))
            if (n->value->getName() == name)
                device = n->value;
    }
    if (!device)
        return -1;
    return setActiveDevice(device, open);
}

int NrDeviceCenterBase::openActiveDevice()
{
    NrDevice* device = activeDevice();
    if (!device)
        return 0;
    int result = device->open();
    if (result == 0 || result == -2008 || result == -2006) {
        Hold list(fListLock);
        // A device that opens is evidently present, so it leaves the disconnected list without a
        // notification. The walk stops right after the move because its node has been removed.
        for (NrDeviceList::Node* n = fDisconnected.First(); n; n = fDisconnected.Next(n)) {
            if (n->value == device) {
                moveEntry(fDisconnected, fConnected, n->key, device);
                break;
            }
        }
        return result;
    }
    _NrTrace("device FAILED connection, forcing disconnect\n");
    closeActiveDevice();
    return result;
}

int NrDeviceCenterBase::closeActiveDevice()
{
    NrDevice* device = activeDevice();
    // The active pointer stays set on each path; a caller that wants no active device clears it
    // afterwards. Having none, or one that is updating, also returns 0.
    if (!device)
        return 0;
    // Closing or disconnecting pulls the ports from under a running update.
    if (device->isUpdateInProgress() || device == fUpdateStarting.load()) {
        _NrTrace("NrDeviceCenterBase::closeActiveDevice() - device %s is updating, left open\n",
                 device->getModel().getChars());
        return 0;
    }
    device->close();
    device->disconnect();
    return 0;
}

// ---------------------------------------------------------------- list moves

bool NrDeviceCenterBase::mayDisconnect(NrDevice* device)
{
    // The starting device is compared separately because its update may not yet report itself as
    // in progress. A refusal does not stop the callers from moving the entry to the disconnected
    // list; it only spares the device the calls that would tear it down.
    return device != fUpdateStarting.load() && !device->isUpdateInProgress() && device->safeToDisconnect() >= 0;
}

void NrDeviceCenterBase::setUpdateStarting(NrDevice* device)
{
    Hold list(fListLock);
    fUpdateStarting.store(device);
}

bool NrDeviceCenterBase::moveAllConnectedDevicesToTransitioningList()
{
    Hold list(fListLock);
    // Takes the first entry again each time, since a removal can invalidate a node or its
    // successor. No notification is sent, because whether these devices left is decided only after
    // the enumeration.
    while (NrDeviceList::Node* n = fConnected.First())
        moveEntry(fConnected, fTransitioning, n->key, n->value);
    return true;
}

bool NrDeviceCenterBase::moveAllTransitioningDevicesToDisconnectedList()
{
    fListLock.lock();
    while (NrDeviceList::Node* n = fTransitioning.First()) {
        // Copied out of the node because both are needed after the entry has moved, and the handle
        // even after the lock is released.
        unsigned handle = n->key;
        NrDevice* device = n->value;
        if (device->doesDeviceHaveAnInstanceInterlock())
            fInterlockDeparted = true;
        if (mayDisconnect(device)) {
            device->surpriseRemoval();
            device->disconnect();
        }
        moveEntry(fTransitioning, fDisconnected, handle, device);
        // The lock is released for each notification so that the handler, or a thread it waits
        // for, can query the lists. The device has moved already, so such a query finds it
        // disconnected. The loop then starts again from the first entry, as the list may have
        // changed meanwhile.
        fListLock.unlock();
        deliverToDelegate(handle, DeviceDisconnect, NrVariant());
        fListLock.lock();
    }
    fListLock.unlock();
    return true;
}

void NrDeviceCenterBase::keepUpdatingDevices()
{
    // Idle devices stay in transit and are reported as gone afterwards. With handle 1 idle and
    // handle 2 updating, a failed enumeration puts 2 back on the connected list, and the refresh
    // then disconnects 1.
    Hold list(fListLock);
    NrDeviceList::Node* n = fTransitioning.First();
    while (n) {
        NrDeviceList::Node* next = fTransitioning.Next(n);
        if (n->value->isUpdateInProgress()) {
            unsigned handle = n->key;
            NrDevice* device = n->value;
            _NrTrace("NrDeviceCenterBase::refreshDeviceLists() - enumeration failed, keeping updating device %s\n",
                     device->getModel().getChars());
            // Removal may move the following entry into this node: restart the walk.
            moveEntry(fTransitioning, fConnected, handle, device);
            next = fTransitioning.First();
        }
        n = next;
    }
}

bool NrDeviceCenterBase::moveTransitioningDeviceToConnectedList(NrPlatformObject* platform)
{
    // No DeviceConnect is sent: the client was not told that the device went into transit, so for
    // the client it has been connected throughout.
    Hold list(fListLock);
    unsigned handle = 0;
    NrDevice* device = matchIn(fTransitioning, platform, &handle);
    if (!device)
        return false;
    moveEntry(fTransitioning, fConnected, handle, device);
    if (!device->isEnvironmentValid())
        device->verifyEnvironment();
    if (device->isUpdateInProgress())
        device->refreshDeviceInfo(platform);
    return true;
}

bool NrDeviceCenterBase::moveTransitioningDeviceToDisconnectedList(NrPlatformObject* platform)
{
    Hold list(fListLock);
    unsigned handle = 0;
    NrDevice* device = matchIn(fTransitioning, platform, &handle);
    if (!device)
        return false;
    // Noted before the device is torn down or moved, whatever mayDisconnect decides. The flag
    // stays set until the next refresh clears it. No notification is sent from here.
    if (device->doesDeviceHaveAnInstanceInterlock())
        fInterlockDeparted = true;
    if (mayDisconnect(device)) {
        device->surpriseRemoval();
        device->disconnect();
    }
    moveEntry(fTransitioning, fDisconnected, handle, device);
    return true;
}

bool NrDeviceCenterBase::moveConnectedDeviceToDisconnectedList(NrPlatformObject* platform)
{
    // Locked by hand so that the lock can be released before the client is told. That makes the
    // early return responsible for its own unlock.
    fListLock.lock();
    unsigned handle = 0;
    NrDevice* device = matchIn(fConnected, platform, &handle);
    if (!device) {
        fListLock.unlock();
        return false;
    }
    if (device->doesDeviceHaveAnInstanceInterlock())
        fInterlockDeparted = true;
    if (mayDisconnect(device))
        device->disconnect();
    moveEntry(fConnected, fDisconnected, handle, device);
    fListLock.unlock();
    _NrTrace("NrDeviceCenterBase::moveConnectedDeviceToDisconnectedList() environment-- kNotify_DeviceDisconnect\n");
    deliverToDelegate(handle, DeviceDisconnect, NrVariant());
    return true;
}

bool NrDeviceCenterBase::isWorthAnotherIdentification(int result)
{
    switch (result) {
    case NRERR_DEVLIB_NO_PLATFORM_DATA:
    case NRERR_DEVLIB_DEVICE_FORCE_UPDATE:
    case NRERR_DEVLIB_DEVICE_NOT_SUPPORTED:
    case NRERR_DEVLIB_DEVICE_NO_PLATFORM_DATA:
    case NRERR_DEVLIB_INTERLOCK_HELD:
    case NRERR_DEVLIB_INTERLOCK_FAILED:
    case kMidiEndpointsNotFound:
        return false;
    default:
        // Other negative results may pass and are tried again. Zero and positive results are
        // successes and give false, so the function can be asked about any result.
        return result < 0;
    }
}

bool NrDeviceCenterBase::keepTransitioningDevicesAt(uint32_t locationId)
{
    Hold list(fListLock);
    bool kept = false;
    NrDeviceList::Node* n = fTransitioning.First();
    while (n) {
        NrUSBINFO* info = n->value ? n->value->getPlatformObj()->usbInfo() : nullptr;
        // Compared by location rather than with matchesObj. The walk goes on after a hit, so
        // several devices with the same location are all kept.
        if (info && info->locationId == locationId) {
            _NrTrace("NrDeviceCenterBase::keepTransitioningDevicesAt() - device %s stays connected\n",
                     n->value->getModel().getChars());
            moveEntry(fTransitioning, fConnected, n->key, n->value);
            kept = true;
            // Removal may move the following entry into this node: restart the walk.
            n = fTransitioning.First();
            continue;
        }
        n = fTransitioning.Next(n);
    }
    return kept;
}

// Runs under the centre lock (a refresh), which alone moves devices between
// lists; the device stays on the disconnected list while it is refreshed, and
// the list lock is not held meanwhile, so that queries of other threads answer.
bool NrDeviceCenterBase::moveDisconnectedDeviceToConnectedList(NrPlatformObject* platform)
{
    // Also taken when a refresh on this thread already holds it, which again needs a recursive
    // mutex. It keeps the device and its handle valid while the list lock is released between the
    // search and the move.
    Hold centre(fCenterLock);
    unsigned handle = 0;
    NrDevice* device = nullptr;
    {
        Hold list(fListLock);
        _NrTrace("NrDeviceCenterBase::moveDisconnectedDeviceToConnectedList() environment-- looking for a returning "
                 "device\n");
        for (NrDeviceList::Node* n = fDisconnected.First(); n; n = fDisconnected.Next(n)) {
            if (n->value->matchesObj(platform)) {
                handle = n->key;
                device = n->value;
                break;
            }
            _NrTrace("NrDeviceCenterBase::moveDisconnectedDeviceToConnectedList() environment-- no match\n");
        }
    }
    if (!device || device->surpriseArrival() < 0)
        return false;
    // Read once, so a change of the setting during the tries does not affect this device.
    unsigned attempts = identificationAttempts();
    int result = 0;
    for (unsigned attempt = 1;; ++attempt) {
        // The choice is made anew for each try, because a verification may have made the
        // environment valid even though the try failed. With 3 attempts the loop ends after the
        // third failure, since 3 >= 3, and the trace announces at most "3 of 3".
        result = device->isEnvironmentValid() ? device->refreshDeviceInfo(platform) : device->verifyEnvironment();
        if (result >= 0 || attempt >= attempts || !isWorthAnotherIdentification(result))
            break;
        _NrTrace("NrDeviceCenterBase::moveDisconnectedDeviceToConnectedList() environment-- device %s could not "
                 "refresh, response %d, trying again (%u of %u)\n",
                 device->getModel().getChars(), result, attempt + 1, attempts);
    }
    if (result < 0) {
        _NrTrace("NrDeviceCenterBase::moveDisconnectedDeviceToConnectedList() environment-- device could not "
                 "refresh\n");
        // The device stays on the disconnected list under its old handle and the client hears
        // nothing, so a later arrival can try again.
        return false;
    }
    {
        Hold list(fListLock);
        _NrTrace("NrDeviceCenterBase::moveDisconnectedDeviceToConnectedList() environment-- moving device %s to the "
                 "connected list\n",
                 device->getModel().getChars());
        // Moved before the notification, so that a client asking about the handle from its handler
        // finds the device connected. The handle is the one it had before it left.
        moveEntry(fDisconnected, fConnected, handle, device);
    }
    _NrTrace("NrDeviceCenterBase::moveDisconnectedDeviceToConnectedList() environment-- kNotify_DeviceConnect\n");
    deliverToDelegate(handle, DeviceConnect, NrVariant());
    return true;
}

void NrDeviceCenterBase::refreshDeviceLists(bool isDeviceArrival)
{
    Hold centre(fCenterLock);
    _NrTrace("NrDeviceCenterBase::refreshDeviceLists(isDeviceArrival %s)\n", isDeviceArrival ? "true" : "false");
    // Cleared at the start, so that afterwards didInterlockableDeviceDisconnect tells of
    // departures since this refresh began.
    fInterlockDeparted = false;
    {
        Hold list(fListLock);
        _NrTrace("connectedCount %d, disconnectedCount %d, transitioningCount %d\n",
                 static_cast<int>(listCount(fConnected)), static_cast<int>(listCount(fDisconnected)),
                 static_cast<int>(listCount(fTransitioning)));
    }
    // The order of these steps decides who is reported as gone. With 1 and 2 connected and only 2
    // found, both go into transit, the enumeration returns 2 to the connected list, and the last
    // step disconnects 1 and notifies the client. An enumerateDevices that moves nothing back
    // makes each connected device count as gone.
    moveAllConnectedDevicesToTransitioningList();
    if (enumerateDevices(isDeviceArrival) < 0)
        keepUpdatingDevices();
    moveAllTransitioningDevicesToDisconnectedList();
}
