/*
 * Keeps the centre's device lists in step with the units a USB backend reports. The backend's
 * watch runs on the watch thread, and its arrival, removal, sleep and wake callbacks end in list
 * refreshes or moves. An enumeration puts units that are already on a list back to connected, then
 * identifies the new ones, side by side where their groups allow, and lists or deletes them on the
 * enumerating thread. The locations it accounted for are stored in fWatched under fWatchedLock,
 * and removals elsewhere are ignored. The messaging router taken by initialize is given back by
 * terminate, which does nothing before a successful initialize.
 */
#include "NrDeviceCenter_Linux.h"

#include "NrDevice.h"
#include "NrDeviceClassTable.h"
#include "NrMidiService.h"
#include "NrTrace.h"

#include "KvTlpMessaging.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <string>
#include <system_error>
#include <thread>

namespace {
// The process-wide messaging router: the library holds one reference from
// initialize to terminate.
int takeRouter(unsigned nodeAddress)
{
    return KvTlpMessaging_Init(static_cast<int>(nodeAddress));
}
void releaseRouter()
{
    KvTlpMessaging_Destroy();
}

// Held during a hook's call as well as during a swap, so the pair cannot change in the middle of a
// call. The mutex is not recursive: a hook must not call setMessagingHooks.
std::mutex gMessagingLock;
NrDeviceCenter_Linux::MessagingInit gMessagingInit = takeRouter;       // guarded by gMessagingLock
NrDeviceCenter_Linux::MessagingDestroy gMessagingDestroy = releaseRouter; // guarded by gMessagingLock
constexpr unsigned kHostNodeAddress = 0x2000;
constexpr uint8_t kUsbHubClass = 9;
// Stands in fRemovedLocation outside a removal refresh, so that no real entry is taken for a
// leaving one.
constexpr uint32_t kNoLocation = 0xFFFFFFFFu;
} // namespace

// One unit on its way from the bus listing to the connected list. platform.data points at info
// inside the same object, so units are passed by pointer; copying one would leave the copy's
// platform pointing at the original. A unit is worked on by one thread at a time: the identifying
// thread hands it over before the enumerating thread lists it.
struct NrDeviceCenter_Linux::NewUnit {
    NrUSBINFO info;
    NrPlatformObject platform;
    const NrDeviceClass* deviceClass = nullptr;
    const char* group = nullptr;
    NrDevice* device = nullptr; // made by identifyUnit, taken by listOrReject
    int result = 0;
};

// A null argument restores the built-in function for that side. releaseMessaging calls whichever
// destroy hook is installed at that moment, so swap the pair while no centre holds the router, or
// the release goes to a different pair than the one that took it.
void NrDeviceCenter_Linux::setMessagingHooks(MessagingInit init, MessagingDestroy destroy)
{
    std::lock_guard<std::mutex> hold(gMessagingLock);
    gMessagingInit = init ? init : takeRouter;
    gMessagingDestroy = destroy ? destroy : releaseRouter;
}

// fBackend is used for the calls whether or not the backend is owned. A null backend is accepted
// here and turned down by initialize.
NrDeviceCenter_Linux::NrDeviceCenter_Linux(NrUsbBackend* backend, bool owned)
    : fBackend(backend), fOwnedBackend(owned ? backend : nullptr), fInitialised(false), fMessagingTaken(false),
      fWatched(8, 8), fSideBySide(true), fRemovedLocation(kNoLocation)
{
}

NrDeviceCenter_Linux::~NrDeviceCenter_Linux()
{
    terminate();
}

// Gives back the reference this centre took, if it took one. Clearing the flag first makes a
// second call do nothing.
void NrDeviceCenter_Linux::releaseMessaging()
{
    if (!fMessagingTaken)
        return;
    fMessagingTaken = false;
    std::lock_guard<std::mutex> hold(gMessagingLock);
    if (gMessagingDestroy)
        gMessagingDestroy();
}

// Takes the router, empties the watched locations, then starts the base; a failure on the way
// leaves the centre uninitialised. A repeated call returns 0 without passing on its arguments, so
// it does not replace the support callback, yet a null callback is an error even then.
int NrDeviceCenter_Linux::initialize(bool flag, NrDeviceSupportCallback supported)
{
    if (!supported)
        return NRERR_DEVLIB_NO_SUPPORT_CALLBACK;
    if (fInitialised)
        return 0;
    if (!fBackend)
        return NRERR_DEVLIB_WATCH_THREAD_FAILED;
    {
        std::lock_guard<std::mutex> hold(gMessagingLock);
        if (gMessagingInit) {
            int r = gMessagingInit(kHostNodeAddress);
            // A refused router is not marked as taken, so nothing is released for it later.
            if (r < 0)
                return r;
            fMessagingTaken = true;
        }
    }
    {
        std::lock_guard<std::mutex> hold(fWatchedLock);
        fWatched.clear();
    }
    // The MIDI devices are reached through the system MIDI service; without
    // it they are simply not found (the service says so once).
    if (NrMidiService* midi = NrMidiService::current())
        midi->available();
    int r = NrDeviceCenterBase::initialize(flag, supported, true);
    // terminate returns at once while fInitialised is false, so the router has to be given back
    // here.
    if (r < 0) {
        releaseMessaging();
        return r;
    }
    fInitialised = true;
    return 0;
}

int NrDeviceCenter_Linux::terminate()
{
    if (!fInitialised)
        return 0;
    // The watch thread ends before any device goes: it may be inside a refresh.
    fBackend->stop();
    // The join waits until the backend's watch call returns, so stop has to come before it.
    joinWatchThread();
    // The result is kept until the end: the router is released and the flag cleared even if the
    // base reports a failure.
    int result = NrDeviceCenterBase::terminate();
    {
        std::lock_guard<std::mutex> hold(fWatchedLock);
        fWatched.clear();
    }
    releaseMessaging();
    fInitialised = false;
    return result;
}

void NrDeviceCenter_Linux::watchThread()
{
    fBackend->watch(this);
}

void NrDeviceCenter_Linux::usbBackendReady(int result)
{
    signalWatchReady(result);
}

void NrDeviceCenter_Linux::usbBackendDeviceArrived()
{
    _NrTrace("\t ********** Environment-- Arrival-- \n");
    refreshDeviceLists(true);
}

// Ignores locations that the last enumeration did not account for, such as a hub or a rejected
// unit. The watched lock is dropped before the refresh because the enumeration takes it again to
// store its new list.
void NrDeviceCenter_Linux::usbBackendDeviceRemoved(uint32_t locationId)
{
    {
        std::lock_guard<std::mutex> hold(fWatchedLock);
        if (fWatched.indexOf(locationId) == NrArray<uint32_t>::kNotFound)
            return;
    }
    _NrTrace("\t ********** Environment-- Removal-- \n");
    // An entry at the removed location that cannot be read is the leaving
    // unit's, not a sign that it stayed.
    fCenterLock.lock();
    // Set and reset under one hold of the centre lock, so the exception covers this refresh and no
    // later one.
    fRemovedLocation = locationId;
    refreshDeviceLists(false);
    fRemovedLocation = kNoLocation;
    fCenterLock.unlock();
    // A unit refused for a held interlock may be recognised now.
    if (didInterlockableDeviceDisconnect())
        refreshDeviceLists(true);
}

void NrDeviceCenter_Linux::usbBackendSystemWillSleep()
{
    _NrTrace("********** Environment-- Sleep++ PrepareForSleep(true)\n");
    enterBackground();
    _NrTrace("********** Environment-- Sleep--\n");
}

void NrDeviceCenter_Linux::usbBackendSystemDidWake()
{
    _NrTrace("********** Environment-- Sleep++ PrepareForSleep(false)\n");
    enterForeground();
    _NrTrace("********** Environment-- Sleep--\n");
}

// Releases the active device, then moves the connected devices through the transitioning list to
// the disconnected one under a single hold of the centre lock. They stay known there, so after a
// wake a unit still on the bus is moved back instead of being identified anew.
int NrDeviceCenter_Linux::enterBackground()
{
    _NrTrace("NrDeviceCenter_Linux::enterBackground()+++++\n");
    fCenterLock.lock();
    setActiveDevice(static_cast<DEVHANDLE>(0), true);
    fListLock.lock();
    _NrTrace("connectedCount %d, disconnectedCount %d, transitioningCount %d\n", static_cast<int>(fConnected.Count()),
             static_cast<int>(fDisconnected.Count()), static_cast<int>(fTransitioning.Count()));
    fListLock.unlock();
    moveAllConnectedDevicesToTransitioningList();
    moveAllTransitioningDevicesToDisconnectedList();
    fCenterLock.unlock();
    _NrTrace("NrDeviceCenter_Linux::enterBackground()-----\n");
    return 0;
}

int NrDeviceCenter_Linux::enterForeground()
{
    _NrTrace("NrDeviceCenter_Linux::enterForeground()+++++\n");
    refreshDeviceLists(true);
    _NrTrace("NrDeviceCenter_Linux::enterForeground()-----\n");
    return 0;
}

// The lock joins the in-progress check and the start into one step: a second caller for the same
// device waits, then finds it updating and is refused.
int NrDeviceCenter_Linux::startUpdate(DEVHANDLE device, NrBuffer& image, NrString&, void*, COMPHANDLE component)
{
    NrDevice* d = deviceFromHandle(device);
    if (!d)
        return NRERR_DEVLIB_UNKNOWN_HANDLE;
    if (!d->isEnvironmentValid())
        return NRERR_DEVLIB_ENVIRONMENT_INVALID;
    std::lock_guard<std::mutex> hold(fStartUpdateLock);
    if (d->isUpdateInProgress()) {
        _NrTrace("NrDeviceCenter_Linux::startUpdate() - device %s is already updating\n", d->getModel().getChars());
        return NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS;
    }
    // A removal refresh on the watch thread must not disconnect the device
    // while it switches into update mode, before it counts as updating.
    setUpdateStarting(d);
    // The mark names a single device, which is enough because fStartUpdateLock lets one start
    // through at a time. It is cleared after a failed start too.
    int result = d->startUpdate(image, component);
    setUpdateStarting(nullptr);
    return result;
}

// The result is that of the USB pass alone; the base's own result is not passed on.
int NrDeviceCenter_Linux::enumerateDevices(bool isDeviceArrival)
{
    NrDeviceCenterBase::enumerateDevices(isDeviceArrival);
    return enumerateUsbDevices(isDeviceArrival);
}

// Sorts the bus entries into unreadable ones, hubs, known units and new units. Known units return
// to the connected list inside the loop, before identification of the new ones begins.
int NrDeviceCenter_Linux::enumerateUsbDevices(bool)
{
    NrArray<NrUsbDeviceDescription> devices(8, 8);
    int r = fBackend->enumerate(devices);
    if (r < 0) {
        _NrTrace("NrDeviceCenter_Linux::enumerateUsbDevices() - the USB devices could not be listed, response %d\n",
                 r);
        // Leaves fWatched as it was, so removals are still matched against the last listing that
        // succeeded.
        return r;
    }
    NrArray<uint32_t> watched(8, 8);
    std::vector<std::unique_ptr<NewUnit>> newUnits;
    for (unsigned i = 0; i < devices.count(); ++i) {
        const NrUsbDeviceDescription& d = devices.get(i);
        // With fRemovedLocation 0x14, an unreadable entry at 0x14 is passed over and its unit is
        // not kept. One at 0x15 is kept and watched if a transitioning device sits there,
        // otherwise it is skipped.
        if (!d.readable) {
            // Something sits there: a unit that was listed stays listed.
            if (d.locationId != fRemovedLocation && keepTransitioningDevicesAt(d.locationId)) {
                _NrTrace("NrDeviceCenter_Linux::enumerateUsbDevices() - the entry at location 0x%x could not be read, "
                         "its device stays\n",
                         static_cast<unsigned>(d.locationId));
                watched.append(d.locationId);
            }
            continue;
        }
        if (d.deviceClass == kUsbHubClass)
            continue;
        std::unique_ptr<NewUnit> unit(new NewUnit);
        NrUSBINFO& info = unit->info;
        info.vendorId = d.vendorId;
        info.productId = d.productId;
        info.locationId = d.locationId;
        unit->platform.kind = NrPlatformObject::kKindUsb;
        unit->platform.data = &info;
        // A device whose name cannot be read keeps the one it had, never
        // another device's. A text of its own: it may go to another thread.
        if (d.hasName)
            info.name = NrString(d.name.getChars());
        else
            listedUsbName(&unit->platform, info.name);
        if (isDeviceOnConnectedList(&unit->platform) || isDeviceOnTransitioningList(&unit->platform)
            || isDeviceOnDisconnectedList(&unit->platform)) {
            addDeviceWithDescriptor(&unit->platform);
            _NrTrace("NrDeviceCenter_Linux::enumerateUsbDevices() - device: vid 0x%x, pid 0x%x added\n",
                     static_cast<unsigned>(d.vendorId), static_cast<unsigned>(d.productId));
            watched.append(d.locationId);
            continue;
        }
        newUnits.push_back(std::move(unit));
    }
    instanceDevices(newUnits, watched);
    std::lock_guard<std::mutex> hold(fWatchedLock);
    // Replaced in one go at the end, so a removal is checked against a whole list, old or new, not
    // a half-built one.
    fWatched = watched;
    return 0;
}

// True means the unit ends up on the connected list. enumerateUsbDevices calls this for units it
// found on a list, so the instancing at the end serves units that are on none.
bool NrDeviceCenter_Linux::addDeviceWithDescriptor(NrPlatformObject* platform)
{
    if (isDeviceOnConnectedList(platform)) {
        _NrTrace("NrDeviceCenter_Linux::addDeviceWithDescriptor() - Device already on connected list\n");
        return true;
    }
    if (isDeviceOnTransitioningList(platform)) {
        _NrTrace("NrDeviceCenter_Linux::addDeviceWithDescriptor() - Device on transitioning list\n");
        moveTransitioningDeviceToConnectedList(platform);
        return true;
    }
    if (isDeviceOnDisconnectedList(platform)) {
        _NrTrace("NrDeviceCenter_Linux::addDeviceWithDescriptor() - Device on disconnected list\n");
        moveDisconnectedDeviceToConnectedList(platform);
        return true;
    }
    _NrTrace("NrDeviceCenter_Linux::addDeviceWithDescriptor() - Device not on disconnected list, instancing\n");
    if (instanceDevice(platform)) {
        _NrTrace("NrDeviceCenter_Linux::addDeviceWithDescriptor() - Device instanced!\n");
        return true;
    }
    _NrTrace("NrDeviceCenter_Linux::addDeviceWithDescriptor() - Device did not instance!\n");
    return false;
}

// Runs the batch path for one unit, on a copy of the caller's info. The local watched array serves
// as the success flag and does not reach fWatched. The returned device belongs to the connected
// list; the caller must not delete it.
NrDevice* NrDeviceCenter_Linux::instanceDevice(NrPlatformObject* platform)
{
    NrUSBINFO* info = platform ? platform->usbInfo() : nullptr;
    if (!info)
        return nullptr;
    std::vector<std::unique_ptr<NewUnit>> units;
    units.emplace_back(new NewUnit);
    units[0]->info = *info;
    units[0]->platform.kind = NrPlatformObject::kKindUsb;
    units[0]->platform.data = &units[0]->info;
    NrArray<uint32_t> watched(8, 8);
    instanceDevices(units, watched);
    return watched.count() ? units[0]->device : nullptr;
}

// May run on a worker thread, so it leaves the device lists alone and writes its outcome into the
// unit. With 3 attempts, retryable failures 1 and 2 delete the device and go round again; failure
// 3 keeps it, because listOrReject still traces its name and model. A failure not worth repeating
// ends the loop at once.
void NrDeviceCenter_Linux::identifyUnit(NewUnit& unit)
{
    unsigned attempts = identificationAttempts();
    for (unsigned attempt = 1;; ++attempt) {
        NrDevice* device = unit.deviceClass->create(this);
        if (!device) {
            unit.result = NRERR_DEVLIB_DEVICE_NOT_SUPPORTED;
            return;
        }
        int r = unit.deviceClass->initialize ? unit.deviceClass->initialize(device, &unit.platform, fSupportCallback)
                                             : device->initialize(&unit.platform, fSupportCallback);
        unit.device = device;
        unit.result = r;
        if (r >= 0 || attempt >= attempts || !isWorthAnotherIdentification(r))
            return;
        _NrTrace("NrDeviceCenter_Linux::instanceDevice() - identification of vid 0x%x, pid 0x%x failed, response %d, "
                 "trying again (%u of %u)\n",
                 static_cast<unsigned>(unit.info.vendorId), static_cast<unsigned>(unit.info.productId), r,
                 attempt + 1, attempts);
        // Deleted before the next one is created, so two objects do not hold the same unit.
        delete device;
        unit.device = nullptr;
    }
}

// Takes the device out of the unit and either hands it to the connected list or deletes it.
// unit.device is set again on success alone, so a rejected unit keeps no dangling pointer.
NrDevice* NrDeviceCenter_Linux::listOrReject(NewUnit& unit)
{
    NrDevice* device = unit.device;
    unit.device = nullptr;
    if (!device)
        return nullptr;
    if (unit.result >= 0) {
        // Listing and connect notification share one hold of the list lock, so another thread that
        // takes the lock sees the device after its client was notified.
        fListLock.lock();
        DEVHANDLE handle = gDevHandleCounter.fetch_add(1);
        fConnected.SetItem(handle, device);
        _NrTrace("NrDeviceCenter_Linux::instanceDevice(CONNECT) - adding device %s, model %s (midi 0x%x)\n",
                 device->getName().getChars(), device->getModel().getChars(), device->getMidiId());
        signalClientNotification(device, DeviceConnect, NrVariant());
        fListLock.unlock();
        unit.device = device;
        return device;
    }
    int r = unit.result;
    _NrTrace("NrDeviceCenter_Linux::intanceDevice() - failed to initialize device, response %d\n", r);
    // This flag also gates the interlock notices: a class with announcesInterlock but without
    // tracesRejection sends none. The notices carry handle 0 because a rejected device was not
    // given one.
    if (unit.deviceClass->tracesRejection) {
        if (unit.deviceClass->announcesInterlock && r == NRERR_DEVLIB_INTERLOCK_HELD)
            deliverToDelegate(0, DeviceInterlockHeld, NrVariant());
        // A unit that cannot make its interlock must not vanish without a word.
        if (unit.deviceClass->announcesInterlock && r == NRERR_DEVLIB_INTERLOCK_FAILED)
            deliverToDelegate(0, DeviceInterlockFailed, NrVariant(static_cast<int32_t>(r)));
        _NrTrace("NrDeviceCenter_Linux::instanceDevice() -  rejecting device %s, model %s (midi 0x%x)\n",
                 device->getName().getChars(), device->getModel().getChars(), device->getMidiId());
    }
    delete device;
    return nullptr;
}

// Call with the centre lock held. Units of other vendors or without a usable class are left with a
// null device and do not enter watched.
void NrDeviceCenter_Linux::instanceDevices(std::vector<std::unique_ptr<NewUnit>>& units, NrArray<uint32_t>& watched)
{
    // The units a class serves, with the groups they are identified in.
    std::vector<NewUnit*> served;
    for (auto& unit : units) {
        NrUSBINFO& info = unit->info;
        if (!NrDeviceClassTable::isMakersVendor(info.vendorId))
            continue;
        unsigned vid = info.vendorId;
        unsigned pid = info.productId;
        _NrTrace("NrDeviceCenter_Linux::instanceDevice() got a Norvane device - vid 0x%x, pid 0x%x.\n", vid, pid);
        unit->deviceClass = NrDeviceClassTable::classForProduct(info.productId);
        if (!unit->deviceClass || !unit->deviceClass->create) {
            _NrTrace("NrDeviceCenter_Linux::instanceDevice() unsupported Norvane device - vid 0x%x, pid 0x%x.\n",
                     vid, pid);
            continue;
        }
        unit->group = NrDeviceClassTable::identificationGroup(info.productId);
        served.push_back(unit.get());
    }
    // Called on the enumerating thread in each of the paths below, so watched needs no lock of its
    // own.
    auto listed = [&](NewUnit& unit) {
        if (listOrReject(unit)) {
            _NrTrace("NrDeviceCenter_Linux::addDeviceWithDescriptor() - Device instanced!\n");
            _NrTrace("NrDeviceCenter_Linux::enumerateUsbDevices() - device: vid 0x%x, pid 0x%x added\n",
                     static_cast<unsigned>(unit.info.vendorId), static_cast<unsigned>(unit.info.productId));
            watched.append(unit.info.locationId);
        } else {
            _NrTrace("NrDeviceCenter_Linux::addDeviceWithDescriptor() - Device did not instance!\n");
        }
    };

    // One job per group (in bus order within it), one per unit without a group.
    std::vector<std::vector<NewUnit*>> jobs;
    // Keyed by the group's text, not its pointer. Units A (group g), B (no group) and C (group g)
    // give the jobs {A, C} and {B}; with fSideBySide off they give the single job {A, B, C}.
    std::map<std::string, size_t> jobOfGroup;
    for (NewUnit* unit : served) {
        if (!fSideBySide) {
            if (jobs.empty())
                jobs.emplace_back();
            jobs[0].push_back(unit);
        } else if (!unit->group) {
            jobs.push_back({unit});
        } else {
            auto found = jobOfGroup.find(unit->group);
            if (found == jobOfGroup.end()) {
                jobOfGroup[unit->group] = jobs.size();
                jobs.push_back({unit});
            } else {
                jobs[found->second].push_back(unit);
            }
        }
    }
    if (jobs.size() <= 1) {
        for (auto& job : jobs) {
            for (NewUnit* unit : job) {
                identifyUnit(*unit);
                listed(*unit);
            }
        }
        return;
    }

    // Each job on a thread of its own; this thread, which holds the centre
    // lock for them all, lists every unit as soon as it is identified.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<NewUnit*> done; // guarded by lock
    std::vector<std::thread> threads;
    size_t started = 0;
    for (auto& job : jobs) {
        try {
            threads.emplace_back([this, &job, &lock, &changed, &done] {
                for (NewUnit* unit : job) {
                    // Identified outside the lock, which covers just the hand-over; otherwise the
                    // jobs would wait for one another.
                    identifyUnit(*unit);
                    std::lock_guard<std::mutex> hold(lock);
                    done.push_back(unit);
                    changed.notify_all();
                }
            });
            ++started;
        } catch (const std::system_error&) {
            // The jobs from this index on stay with the enumerating thread.
            break;
        }
    }
    // Counts the units of started jobs alone. With jobs of 2, 1 and 1 units and no thread for the
    // third, 3 are awaited here; waiting for 4 would not end.
    size_t expected = 0;
    for (size_t i = 0; i < started; ++i)
        expected += jobs[i].size();
    for (size_t seen = 0; seen < expected; ++seen) {
        NewUnit* unit;
        {
            std::unique_lock<std::mutex> hold(lock);
            // The predicate also covers a unit queued before the wait began and a wake-up without
            // cause.
            changed.wait(hold, [&done] { return !done.empty(); });
            unit = done.front();
            done.pop_front();
        }
        // Runs after the queue lock is dropped, so workers can hand over further units while
        // clients are being notified.
        listed(*unit);
    }
    // The threads use the queue, its lock and the jobs by reference, so they must end before this
    // function returns.
    for (std::thread& t : threads)
        t.join();
    // Jobs whose thread could not start run here.
    for (size_t i = started; i < jobs.size(); ++i) {
        for (NewUnit* unit : jobs[i]) {
            identifyUnit(*unit);
            listed(*unit);
        }
    }
}
