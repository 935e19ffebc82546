/*
 * Fills a Device from a simulated unit, read through the device library, and from the device
 * table, then checks its values and change signals. The fixture puts the unit on the bus, starts
 * the library on that bus and keeps the handle it reports; the tests pass this handle to
 * updateDeviceInfo(). The tests at the end use bare objects with no library or table, and cover
 * the setters and the component list that QML works on.
 */
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>

#include <memory>

#include "Device.h"
#include "DeviceInfo.h"
#include "NrDeviceLib.h"
#include "NrUsbControlEndpointItf.h"
#include "NrUsbLocation.h"
#include "SimBus.h"
#include "SimCalvexDevice.h"
#include "support/QtTestApp.h"

namespace {

bool supportAll(NrVariant&)
{
    return true;
}

// A simulated Calvex unit (75 W) on a simulated bus behind the shared library.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Short times keep a transfer that fails from slowing the tests down.
        NrUsbControlRetryTimes quick;
        quick.transferTimeoutMs = 100;
        quick.pauseMs = 1;
        bus.setRetryTimes(quick);
        uint32_t location = 0;
        NrUsbLocationFromDevpath(1, "2", location);
        SimCalvexConfig config;
        config.firmwareVersion = 0x01021200;
        unit = std::make_shared<SimCalvexDevice>(0x5061, location, config);
        unit->setBus(&bus);
        // The unit has to be present before initialize(), because the handles are read right after
        // it with no wait for a later arrival.
        bus.addPresent(unit);
        lib = NrDeviceLib::CreateDeviceLibOnBackend(&bus);
        // A Device is given a table and a handle but no library pointer, so the shared instance
        // has to be the one built on the simulated bus.
        ASSERT_EQ(lib, NrDeviceLib::SharedDeviceLibInstance());
        ASSERT_EQ(0, lib->initialize(false, supportAll));
        NrArray<unsigned int> handles;
        lib->getConnectedDevices(handles);
        ASSERT_EQ(1u, handles.count());
        handle = handles.get(0);
    }
    void TearDown() override
    {
        // Runs before the fixture's members are destroyed, so the library is gone before the bus
        // it was created on.
        lib->terminate();
        NrDeviceLib::DestroyDeviceLib(lib);
    }

    SimBus bus;
    std::shared_ptr<SimCalvexDevice> unit;
    INrDeviceLib* lib = nullptr;
    DEVHANDLE handle = 0;
    DeviceInfo table{":/supported_devices/supported_devices.json", nullptr};
};

// Spies on every notify signal of an object.
std::vector<std::unique_ptr<QSignalSpy>> spyAll(QObject* object)
{
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    const QMetaObject* meta = object->metaObject();
    // Covers the signals declared by the object's own class; those of its base classes lie below
    // methodOffset() and are not counted.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
        if (meta->method(i).methodType() == QMetaMethod::Signal)
            spies.push_back(std::make_unique<QSignalSpy>(object, meta->method(i)));
    return spies;
}

int total(const std::vector<std::unique_ptr<QSignalSpy>>& spies)
{
    int n = 0;
    for (auto& s : spies)
        n += s->count();
    return n;
}

TEST_F(DeviceTest, FillsFromTheLibraryAndTheTable)
{
    NrVariant info;
    // The expected texts are read from the library under the same handle, so the test does not
    // repeat the simulator's name and version.
    lib->getDeviceInfo(handle, info);
    Device device(&table, nullptr);
    QSignalSpy serial(&device, &Device::serialNumberChanged);
    device.updateDeviceInfo(handle);

    EXPECT_EQ(handle, device.handle());
    EXPECT_EQ(static_cast<int>(info["DeviceMidiId"].toUInt32()), device.midiID());
    EXPECT_EQ(0x00200001, device.midiID());
    EXPECT_EQ(QString::fromUtf8(info["DeviceName"].toString().getChars()), device.name());
    EXPECT_FALSE(device.name().isEmpty());
    EXPECT_EQ(QString::fromUtf8(info["DeviceFirmwareVersionString"].toString().getChars()),
              device.firmwareVersionString());
    // These three come from the table's row for 0x00200001, which shows that the identifier read
    // from the unit was used as the key.
    EXPECT_EQ("device-render-calvex-75-150.png", device.image());
    EXPECT_EQ("device-logo-calvex-75-150.png", device.logo());
    EXPECT_EQ("Flash image archive(*.cvf)", device.fileNameFilter());
    EXPECT_EQ(0, device.componentsCount());

    // The same data again changes nothing, so nothing is signalled.
    auto spies = spyAll(&device);
    // The spies were made after the first fill, whose own signals would otherwise spoil the count.
    device.updateDeviceInfo(handle);
    EXPECT_EQ(0, total(spies));
}

TEST_F(DeviceTest, UnknownHandleEmptiesEverything)
{
    Device device(&table, nullptr);
    device.updateDeviceInfo(handle);
    // The device is filled first, so the empty values below prove that old data was cleared. The
    // unknown handle itself is kept.
    device.updateDeviceInfo(handle + 1000);
    EXPECT_EQ(handle + 1000, device.handle());
    EXPECT_EQ(0, device.midiID());
    EXPECT_TRUE(device.name().isEmpty());
    EXPECT_EQ(0, device.firmwareVersion());
    EXPECT_TRUE(device.image().isEmpty());
    EXPECT_TRUE(device.fileNameFilter().isEmpty());
}

TEST(DeviceObjectTest, SettersEmitOnlyOnChange)
{
    Device device(nullptr, nullptr);
    QSignalSpy serial(&device, &Device::serialNumberChanged);
    device.setSerialNumber("A1");
    device.setSerialNumber("A1");
    // Of the three calls the second repeats the value, so two signals are expected.
    device.setSerialNumber("B2");
    EXPECT_EQ(2, serial.count());

    DeviceComponent component(nullptr);
    QSignalSpy midi(&component, &DeviceComponent::midiIDChanged);
    component.setMidiID(0x00190103);
    component.setMidiID(0x00190103);
    EXPECT_EQ(1, midi.count());
}

TEST(DeviceObjectTest, ComponentListAsQmlSeesIt)
{
    Device device(nullptr, nullptr);
    QSignalSpy changed(&device, &Device::componentsChanged);
    QQmlListProperty<DeviceComponent> list = device.components();
    auto* first = new DeviceComponent(&device);
    // A QQmlListProperty holds plain function pointers that take the property itself as first
    // argument, and QML calls them the same way.
    list.append(&list, first);
    // A null entry is ignored: the count and the number of signals both stay at 1.
    list.append(&list, nullptr);
    EXPECT_EQ(1, changed.count());
    EXPECT_EQ(1, list.count(&list));
    EXPECT_EQ(first, list.at(&list, 0));
    EXPECT_EQ(nullptr, list.at(&list, 1));
    EXPECT_EQ(nullptr, list.at(&list, -1));
    EXPECT_EQ(nullptr, device.component(5));
    // Clearing through the list property empties it without a signal, so the count of changes is
    // still 1 below.
    list.clear(&list);
    EXPECT_EQ(0, device.componentsCount());
    EXPECT_EQ(1, changed.count());

    // A refill replaces the list and frees the previous components it made.
    QPointer<DeviceComponent> old(new DeviceComponent(&device));
    device.setComponents({old.data()});
    auto* fresh = new DeviceComponent(&device);
    device.setComponents({fresh});
    // One append and two setComponents() calls make 3.
    EXPECT_EQ(3, changed.count());
    // Deferred deletion waits for an event loop, and none is running here, so the pending deletes
    // are pushed through before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull());
    EXPECT_EQ(fresh, device.component(0));
}

} // namespace
