/*
 * Provides a scriptable device and a notification recorder for tests. Creating a device enters it
 * in a global list guarded by a mutex, through which a test finds the object the library made;
 * destroying it takes it out again. Static hooks let the test slow down or fail identification, or
 * step in as an update starts. The class must be installed for the product ids before the library
 * looks them up. The recorder stores notices under its own lock, then wakes waiters and calls the
 * test's callback.
 */
#include "TestDevice.h"

#include <chrono>

namespace {
std::mutex gLiveLock;
std::vector<TestDevice*> gLive; // guarded by gLiveLock

NrDevice* createTestDevice(NrDeviceCenterBase* center)
{
    return new TestDevice(center);
}

const NrDeviceClass kTestDeviceClass = {"TestDevice", createTestDevice, nullptr, false, true};
} // namespace

// Shared by all test devices and read without a lock, so set or clear them while no device can be
// running them.
std::function<void()> TestDevice::sInitializeHook;
std::function<void(TestDevice*)> TestDevice::sStartUpdateHook;
std::function<int(TestDevice*)> TestDevice::sIdentifyHook;

TestDevice::TestDevice(NrDeviceCenterBase* center) : NrDevice(center)
{
    std::lock_guard<std::mutex> hold(gLiveLock);
    gLive.push_back(this);
}

TestDevice::~TestDevice()
{
    // Done before the lock is taken: anything the state change reaches may then call live() or
    // withLocation() without blocking on a mutex this thread already holds.
    changeToState(kDeviceStateIdle, 8);
    std::lock_guard<std::mutex> hold(gLiveLock);
    for (auto it = gLive.begin(); it != gLive.end(); ++it)
        if (*it == this) {
            // Erasing invalidates the iterator, so the loop has to end here.
            gLive.erase(it);
            break;
        }
}

std::vector<TestDevice*> TestDevice::live()
{
    std::lock_guard<std::mutex> hold(gLiveLock);
    // The list is copied under the lock, but its pointers do not keep the devices alive.
    return gLive;
}

// Gives the earliest created match, or null. Devices without USB information are passed over.
TestDevice* TestDevice::withLocation(uint32_t location)
{
    std::lock_guard<std::mutex> hold(gLiveLock);
    for (TestDevice* d : gLive) {
        NrUSBINFO* info = d->getPlatformObj()->usbInfo();
        if (info && info->locationId == location)
            return d;
    }
    return nullptr;
}

int TestDevice::initialize(NrPlatformObject* platform, NrDeviceSupportCallback supported)
{
    int r = NrDevice::initialize(platform, supported);
    if (r < 0)
        return r;
    if (sInitializeHook)
        sInitializeHook();
    if (sIdentifyHook) {
        int identified = sIdentifyHook(this);
        if (identified < 0)
            return identified;
    }
    fManufacturer = "Norvane";
    NrUSBINFO* info = getPlatformObj()->usbInfo();
    fName = "TestDev";
    // Product 0x5749 gives the MIDI id 0x00215749 below; without USB information the product part
    // is 0.
    fModel.formatString("Test_%04x", info ? info->productId : 0);
    fMidiId = 0x00210000u | (info ? info->productId : 0);
    NrVariant description;
    getDeviceInfo(description);
    // A missing callback refuses the device just as a false answer does.
    if (!fSupportCallback || !fSupportCallback(description))
        return NRERR_DEVLIB_DEVICE_NOT_SUPPORTED;
    return connectWithObj(getPlatformObj());
}

int TestDevice::disconnect()
{
    ++disconnects;
    changeToState(kDeviceStateIdle, 8);
    return 0;
}

int TestDevice::open()
{
    fOpened = true;
    return 0;
}

int TestDevice::close()
{
    fOpened = false;
    return 0;
}

int TestDevice::refreshDeviceInfo(NrPlatformObject* platform)
{
    ++refreshes;
    // Takes the identity as the bus reports it now.
    int r = setPlatformObj(platform);
    // The hook's answer becomes the result here, even when it is not negative. The name, model and
    // MIDI id are not rebuilt by this method.
    if (r >= 0 && sIdentifyHook)
        r = sIdentifyHook(this);
    return r;
}

int TestDevice::startUpdate(NrBuffer&, unsigned int)
{
    if (sStartUpdateHook)
        sStartUpdateHook(this);
    // The update stays in progress until the test calls finishUpdate(); the image is never read.
    setUpdateInProgress(true);
    changeToState(kDeviceStateUpdateMode, 10);
    return 1;
}

void installTestDeviceClass(const std::vector<uint16_t>& products)
{
    for (uint16_t p : products)
        NrDeviceClassTable::setClass(p, &kTestDeviceClass);
}

void removeTestDeviceClass(const std::vector<uint16_t>& products)
{
    // Clears the entries; whatever class was set before the installation is not put back.
    for (uint16_t p : products)
        NrDeviceClassTable::setClass(p, nullptr);
}

void Recorder::handleNrDeviceLibNotification(DEVHANDLE device, const NrString& name, const NrVariant&, void*)
{
    {
        std::lock_guard<std::mutex> hold(fLock);
        fNotices.push_back(Notice{device, name.getChars(), std::this_thread::get_id()});
    }
    fChanged.notify_all();
    // Called without the lock, so the callback may use notices() or clear(). A thread in waitFor()
    // can wake before the callback has run.
    if (onNotice)
        onNotice(device, name.getChars());
}

std::vector<Notice> Recorder::notices()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fNotices;
}

std::vector<DEVHANDLE> Recorder::handlesOf(const char* name)
{
    std::lock_guard<std::mutex> hold(fLock);
    std::vector<DEVHANDLE> handles;
    for (const Notice& n : fNotices)
        if (n.name == name)
            handles.push_back(n.handle);
    return handles;
}

void Recorder::clear()
{
    std::lock_guard<std::mutex> hold(fLock);
    fNotices.clear();
}

bool Recorder::waitFor(size_t count, unsigned ms)
{
    std::unique_lock<std::mutex> hold(fLock);
    // Counts the notices now held, so clear() starts the count again. A count of 0 succeeds at
    // once.
    return fChanged.wait_for(hold, std::chrono::milliseconds(ms), [&] { return fNotices.size() >= count; });
}
