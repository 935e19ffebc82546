#include "NrDeviceCenter_Linux.h"

#include "NrDevice.h"
#include "NrDeviceClassTable.h"
#include "NrMidiService.h"
#include "NrTrace.h"

#include "KvTlpMessaging.h"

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

std::mutex gMessagingLock;
NrDeviceCenter_Linux::MessagingInit gMessagingInit = takeRouter;       // guarded by gMessagingLock
NrDeviceCenter_Linux::MessagingDestroy gMessagingDestroy = releaseRouter; // guarded by gMessagingLock
constexpr unsigned kHostNodeAddress = 0x2000;
constexpr uint8_t kUsbHubClass = 9;
} // namespace

void NrDeviceCenter_Linux::setMessagingHooks(MessagingInit init, MessagingDestroy destroy)
{
    std::lock_guard<std::mutex> hold(gMessagingLock);
    gMessagingInit = init ? init : takeRouter;
    gMessagingDestroy = destroy ? destroy : releaseRouter;
}

NrDeviceCenter_Linux::NrDeviceCenter_Linux(NrUsbBackend* backend, bool owned)
    : fBackend(backend), fOwnedBackend(owned ? backend : nullptr), fInitialised(false), fMessagingTaken(false),
      fWatched(8, 8)
{
}

NrDeviceCenter_Linux::~NrDeviceCenter_Linux()
{
    terminate();
}

void NrDeviceCenter_Linux::releaseMessaging()
{
    if (!fMessagingTaken)
        return;
    fMessagingTaken = false;
    std::lock_guard<std::mutex> hold(gMessagingLock);
    if (gMessagingDestroy)
        gMessagingDestroy();
}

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
    joinWatchThread();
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

void NrDeviceCenter_Linux::usbBackendDeviceRemoved(uint32_t locationId)
{
    {
        std::lock_guard<std::mutex> hold(fWatchedLock);
        if (fWatched.indexOf(locationId) == NrArray<uint32_t>::kNotFound)
            return;
    }
    _NrTrace("\t ********** Environment-- Removal-- \n");
    refreshDeviceLists(false);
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
    int result = d->startUpdate(image, component);
    setUpdateStarting(nullptr);
    return result;
}

int NrDeviceCenter_Linux::enumerateDevices(bool isDeviceArrival)
{
    NrDeviceCenterBase::enumerateDevices(isDeviceArrival);
    return enumerateUsbDevices(isDeviceArrival);
}

int NrDeviceCenter_Linux::enumerateUsbDevices(bool)
{
    NrArray<NrUsbDeviceDescription> devices(8, 8);
    int r = fBackend->enumerate(devices);
    if (r < 0) {
        _NrTrace("NrDeviceCenter_Linux::enumerateUsbDevices() - the USB devices could not be listed, response %d\n",
                 r);
        return r;
    }
    NrArray<uint32_t> watched(8, 8);
    for (unsigned i = 0; i < devices.count(); ++i) {
        const NrUsbDeviceDescription& d = devices.get(i);
        if (d.deviceClass == kUsbHubClass)
            continue;
        NrUSBINFO info;
        info.vendorId = d.vendorId;
        info.productId = d.productId;
        info.locationId = d.locationId;
        NrPlatformObject platform;
        platform.kind = NrPlatformObject::kKindUsb;
        platform.data = &info;
        // A device whose name cannot be read keeps the one it had, never
        // another device's.
        if (d.hasName)
            info.name = d.name;
        else
            listedUsbName(&platform, info.name);
        if (addDeviceWithDescriptor(&platform)) {
            _NrTrace("NrDeviceCenter_Linux::enumerateUsbDevices() - device: vid 0x%x, pid 0x%x added\n",
                     static_cast<unsigned>(d.vendorId), static_cast<unsigned>(d.productId));
            watched.append(d.locationId);
        }
    }
    std::lock_guard<std::mutex> hold(fWatchedLock);
    fWatched = watched;
    return 0;
}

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

NrDevice* NrDeviceCenter_Linux::instanceDevice(NrPlatformObject* platform)
{
    NrUSBINFO* info = platform ? platform->usbInfo() : nullptr;
    if (!info || !NrDeviceClassTable::isMakersVendor(info->vendorId))
        return nullptr;
    unsigned vid = info->vendorId;
    unsigned pid = info->productId;
    _NrTrace("NrDeviceCenter_Linux::instanceDevice() got a Norvane device - vid 0x%x, pid 0x%x.\n", vid, pid);
    const NrDeviceClass* deviceClass = NrDeviceClassTable::classForProduct(info->productId);
    NrDevice* device = deviceClass && deviceClass->create ? deviceClass->create(this) : nullptr;
    if (!device) {
        _NrTrace("NrDeviceCenter_Linux::instanceDevice() unsupported Norvane device - vid 0x%x, pid 0x%x.\n", vid,
                 pid);
        return nullptr;
    }
    int r = deviceClass->initialize ? deviceClass->initialize(device, platform, fSupportCallback)
                                    : device->initialize(platform, fSupportCallback);
    if (r >= 0) {
        fListLock.lock();
        DEVHANDLE handle = gDevHandleCounter.fetch_add(1);
        fConnected.SetItem(handle, device);
        _NrTrace("NrDeviceCenter_Linux::instanceDevice(CONNECT) - adding device %s, model %s (midi 0x%x)\n",
                 device->getName().getChars(), device->getModel().getChars(), device->getMidiId());
        signalClientNotification(device, DeviceConnect, NrVariant());
        fListLock.unlock();
        return device;
    }
    _NrTrace("NrDeviceCenter_Linux::intanceDevice() - failed to initialize device, response %d\n", r);
    if (deviceClass->tracesRejection) {
        if (deviceClass->announcesInterlock && r == NRERR_DEVLIB_INTERLOCK_HELD)
            deliverToDelegate(0, DeviceInterlockHeld, NrVariant());
        // A unit that cannot make its interlock must not vanish without a word.
        if (deviceClass->announcesInterlock && r == NRERR_DEVLIB_INTERLOCK_FAILED)
            deliverToDelegate(0, DeviceInterlockFailed, NrVariant(static_cast<int32_t>(r)));
        _NrTrace("NrDeviceCenter_Linux::instanceDevice() -  rejecting device %s, model %s (midi 0x%x)\n",
                 device->getName().getChars(), device->getModel().getChars(), device->getMidiId());
    }
    delete device;
    return nullptr;
}
