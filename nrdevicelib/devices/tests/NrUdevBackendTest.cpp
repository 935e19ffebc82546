#include <gtest/gtest.h>

#include <umockdev.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "NrDeviceCenterBase.h"
#include "NrDeviceLib.h"
#include "NrUsbLocation.h"
#include "TestDevice.h"

// umockdev's testbed writes uevents on descriptors that libudev's own
// directory walks reuse, and its preload library formats redirected paths
// into one static buffer whatever the thread; ThreadSanitizer reports both
// inside the mock harness, not in the code under test. The testbed also works
// through glib (its worker thread's string copies, its directory walks whose
// descriptors libudev reuses), where the stack ends in glib: nothing but the
// harness uses glib in this program, so glib's frames name the harness.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libumockdev.so\nrace:libumockdev-preload.so\nrace:libglib-2.0.so\n";
}

namespace {

bool supportAll(NrVariant&)
{
    return true;
}

// Runs this test again under umockdev-run, which gives libudev mock devices
// and uevents without privileges.
int rerunUnderUmockdev(const char* filter)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return -1;
    self[n] = '\0';
    // The preload library comes before the sanitizer runtime.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    std::string command = std::string("umockdev-run -- '") + self + "' --gtest_filter='" + filter + "'";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

gchar* addUsbDevice(UMockdevTestbed* bed, const char* name, const char* vid, const char* pid, const char* cls,
                    const char* busnum, const char* devpath, const char* product)
{
    return umockdev_testbed_add_device(bed, "usb", name, nullptr, "idVendor", vid, "idProduct", pid, "bDeviceClass",
                                       cls, "busnum", busnum, "devpath", devpath, "product", product, nullptr,
                                       "DEVTYPE", "usb_device", "BUSNUM", busnum, nullptr);
}

// umockdev's preload keeps the fd-to-path buffers of its fstatfs in statics
// that every thread shares: while the library walks sysfs, the testbed may not
// find the device it is told to announce ("uevent_sender_send: No such
// device") and drops the uevent. An announcement that brings no notice within
// a few seconds is sent again; the library takes a repeated uevent as one.
bool announce(UMockdevTestbed* bed, const char* devpath, const char* action, Recorder& recorder, size_t count)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        umockdev_testbed_uevent(bed, devpath, action);
        if (recorder.waitFor(count, 3000))
            return true;
    }
    return false;
}

TEST(UdevBackendTest, AnnouncesMockDevicesPresentArrivingAndRemoved)
{
    if (!umockdev_in_mock_environment()) {
        EXPECT_EQ(0, rerunUnderUmockdev("UdevBackendTest.AnnouncesMockDevicesPresentArrivingAndRemoved"));
        return;
    }
    unsetenv("NORVANE_SIMULATION");
    installTestDeviceClass({0x5061, 0x5063});
    UMockdevTestbed* bed = umockdev_testbed_new();
    gchar* present = addUsbDevice(bed, "1-1", "0e41", "5061", "00", "1", "1", "Mock Unit");
    gchar* hub = addUsbDevice(bed, "1-3", "0e41", "5061", "09", "1", "3", "Mock Hub");
    gchar* foreign = addUsbDevice(bed, "1-4", "1d6b", "0002", "00", "1", "4", "Other");

    DEVHANDLE first = gDevHandleCounter.load();
    Recorder recorder;
    INrDeviceLib* lib = NrDeviceLib::CreateDeviceLib();
    lib->setNotificationDelegate(&recorder, nullptr);
    ASSERT_EQ(0, lib->initialize(false, supportAll));
    EXPECT_EQ((std::vector<DEVHANDLE>{first}), recorder.handlesOf("DeviceConnect"));

    // An arrival, announced by a synthesized uevent.
    gchar* arriving = addUsbDevice(bed, "2-1.4", "0e41", "5063", "00", "2", "1.4", "Mock Later");
    ASSERT_TRUE(announce(bed, arriving, "add", recorder, 2));
    EXPECT_EQ((std::vector<DEVHANDLE>{first, first + 1}), recorder.handlesOf("DeviceConnect"));
    uint32_t arrivedAt = 0;
    NrUsbLocationFromDevpath(2, "1.4", arrivedAt);
    TestDevice* later = TestDevice::withLocation(arrivedAt);
    ASSERT_NE(nullptr, later);
    EXPECT_EQ(NrString("Mock Later"), later->getPlatformObj()->usbInfo()->name);

    // A removal: the kernel's entry stops naming the device before the uevent.
    umockdev_testbed_set_attribute(bed, present, "idVendor", "ffff");
    ASSERT_TRUE(announce(bed, present, "remove", recorder, 3));
    EXPECT_EQ((std::vector<DEVHANDLE>{first}), recorder.handlesOf("DeviceDisconnect"));
    umockdev_testbed_remove_device(bed, present);

    NrArray<unsigned int> handles;
    lib->getConnectedDevices(handles);
    ASSERT_EQ(1u, handles.count());
    EXPECT_EQ(first + 1, handles.get(0));

    lib->setNotificationDelegate(nullptr, nullptr);
    NrDeviceLib::DestroyDeviceLib(lib);
    EXPECT_TRUE(TestDevice::live().empty());
    removeTestDeviceClass({0x5061, 0x5063});
    g_free(present);
    g_free(hub);
    g_free(foreign);
    g_free(arriving);
    g_object_unref(bed);
}

// A listed unit whose entry reads badly while another unit arrives (its
// attributes half rewritten) stays listed; it leaves with its removal.
TEST(UdevBackendTest, AnEntryThatCannotBeReadKeepsItsUnit)
{
    if (!umockdev_in_mock_environment()) {
        EXPECT_EQ(0, rerunUnderUmockdev("UdevBackendTest.AnEntryThatCannotBeReadKeepsItsUnit"));
        return;
    }
    unsetenv("NORVANE_SIMULATION");
    installTestDeviceClass({0x5061, 0x5063});
    UMockdevTestbed* bed = umockdev_testbed_new();
    gchar* present = addUsbDevice(bed, "1-1", "0e41", "5061", "00", "1", "1", "Mock Unit");

    DEVHANDLE first = gDevHandleCounter.load();
    Recorder recorder;
    INrDeviceLib* lib = NrDeviceLib::CreateDeviceLib();
    lib->setNotificationDelegate(&recorder, nullptr);
    ASSERT_EQ(0, lib->initialize(false, supportAll));
    ASSERT_EQ((std::vector<DEVHANDLE>{first}), recorder.handlesOf("DeviceConnect"));

    for (const char* unreadable : {"", "not a number"}) {
        SCOPED_TRACE(unreadable);
        umockdev_testbed_set_attribute(bed, present, "idProduct", unreadable);
        std::string name = std::string("2-") + (*unreadable ? "2" : "1");
        // Counted before the entry exists: the library may see the new entry
        // (through another event) before its own uevent is sent.
        size_t before = recorder.notices().size();
        gchar* arriving = addUsbDevice(bed, name.c_str(), "0e41", "5063", "00", "2", name.c_str() + 2, "Later");
        ASSERT_TRUE(announce(bed, arriving, "add", recorder, before + 1));
        umockdev_testbed_set_attribute(bed, present, "idProduct", "5061");
        EXPECT_TRUE(recorder.handlesOf("DeviceDisconnect").empty());
        g_free(arriving);
    }
    // The removal itself, with the entry unreadable, is a departure.
    umockdev_testbed_set_attribute(bed, present, "idVendor", "");
    size_t before = recorder.notices().size();
    ASSERT_TRUE(announce(bed, present, "remove", recorder, before + 1));
    EXPECT_EQ((std::vector<DEVHANDLE>{first}), recorder.handlesOf("DeviceDisconnect"));

    lib->setNotificationDelegate(nullptr, nullptr);
    NrDeviceLib::DestroyDeviceLib(lib);
    removeTestDeviceClass({0x5061, 0x5063});
    g_free(present);
    g_object_unref(bed);
}

} // namespace
