/*
 * Checks the device base class on its own: each test builds a NamedDevice on a center that is
 * never initialized and calls it directly. Results come back in three ways: as return codes, as
 * variants that the getters fill, and as notices collected by the recorder, which SetUp attaches
 * to the center. The recorder accumulates, so a test that counts notices clears it between phases.
 */
#include <gtest/gtest.h>

#include "NrDeviceCenter_Linux.h"
#include "SimBus.h"
#include "TestDevice.h"

namespace {

// A device whose texts a test sets directly.
class NamedDevice : public TestDevice {
public:
    using TestDevice::TestDevice;
    // Writes the inherited text fields directly, so a predicate can be tried on a chosen name and
    // model without initializing the device.
    void setTexts(const char* name, const char* model)
    {
        fName = name;
        fModel = model;
    }
    // Raises the updating flag with no engine behind it; the test must call finishUpdate() to
    // lower it again.
    void beginUpdate() { setUpdateInProgress(true); }
};

class DeviceBaseTest : public ::testing::Test {
protected:
    void SetUp() override { center.setNotificationDelegate(&recorder, nullptr); }

    // The bus comes before the center because the center takes its address on construction:
    // members are built in this order and destroyed in reverse.
    SimBus bus;
    NrDeviceCenter_Linux center{&bus, false};
    Recorder recorder;
};

// Collects the keys in the dictionary's own iteration order, so comparing with a literal list
// checks the order as well as the set of keys. A variant that holds no dictionary gives an empty
// list.
std::vector<std::string> keysOf(const NrVariant& dictionary)
{
    std::vector<std::string> keys;
    const NrVariantDictionary* d = dictionary.getDictionary();
    for (auto* n = d ? d->First() : nullptr; n; n = d->Next(n))
        keys.push_back(NrString(n->key).getChars());
    return keys;
}

TEST_F(DeviceBaseTest, DefaultInformationAndComponentInKeyOrder)
{
    NamedDevice device(&center);
    NrVariant info;
    device.getDeviceInfo(info);
    // The list is in byte order, where a prefix sorts first: DeviceFirmwareVersion precedes
    // DeviceFirmwareVersionString. A missing, extra or misplaced key fails the comparison.
    EXPECT_EQ((std::vector<std::string>{"DeviceFirmwareVersion", "DeviceFirmwareVersionString", "DeviceMidiId",
                                        "DeviceModel", "DeviceName", "DeviceOfficialName", "DeviceSerialNo",
                                        "DeviceState", "DeviceSupportsComponentUpdates"}),
              keysOf(info));
    for (const char* key : {"DeviceName", "DeviceOfficialName", "DeviceModel", "DeviceSerialNo",
                            "DeviceFirmwareVersionString"}) {
        EXPECT_EQ(kNrVariantString, info[key].getType()) << key;
        EXPECT_EQ(NrString("Unknown"), NrString(info[key])) << key;
    }
    // The numeric defaults differ: the MIDI id has all bits set, while the firmware version is 0.
    // The types are pinned too, unsigned for these two and signed for the state.
    EXPECT_EQ(kNrVariantUInt32, info["DeviceMidiId"].getType());
    EXPECT_EQ(0xFFFFFFFFu, info["DeviceMidiId"].getUInt32());
    EXPECT_EQ(kNrVariantUInt32, info["DeviceFirmwareVersion"].getType());
    EXPECT_EQ(0u, info["DeviceFirmwareVersion"].getUInt32());
    EXPECT_EQ(kNrVariantInt32, info["DeviceState"].getType());
    EXPECT_EQ(kNrVariantBool, info["DeviceSupportsComponentUpdates"].getType());
    EXPECT_FALSE(info["DeviceSupportsComponentUpdates"].getBool());

    NrVariant components;
    device.getDeviceCompositeInfo(components);
    // Stops the test on a wrong count, because element 0 is read below.
    ASSERT_EQ(1u, components.getCount());
    EXPECT_EQ((std::vector<std::string>{"ComponentHandle", "ComponentMidiId", "ComponentName", "ComponentVersion",
                                        "ComponentVersionString"}),
              keysOf(components[0]));
    EXPECT_EQ(kNrVariantInt32, components[0]["ComponentHandle"].getType());
    EXPECT_EQ(0, components[0]["ComponentHandle"].getInt32());

    // With no drivers the result is still an array, of length 0, and not an unset variant.
    NrVariant drivers;
    device.getDeviceDriverInfo(drivers);
    EXPECT_EQ(kNrVariantArray, drivers.getType());
    EXPECT_EQ(0u, drivers.getCount());
}

TEST_F(DeviceBaseTest, StateChangesAreAnnouncedOnlyOnAChange)
{
    NamedDevice device(&center);
    // The device begins idle, so this request changes nothing and gives no notice.
    device.changeToState(kDeviceStateIdle, 6);
    EXPECT_TRUE(recorder.notices().empty());
    device.changeToState(kDeviceStateUpdateMode, 10);
    device.changeToState(kDeviceStateUpdateMode, 10);
    ASSERT_EQ(1u, recorder.notices().size());
    EXPECT_EQ("DeviceState", recorder.notices()[0].name);
    EXPECT_EQ(0u, recorder.notices()[0].handle); // on no list yet
    EXPECT_EQ(kDeviceStateUpdateMode, device.getState());
    // The repeated request must not count as a step: otherwise the previous state would now be
    // update mode and not idle.
    EXPECT_EQ(kDeviceStateIdle, device.getPreviousState());

    recorder.clear();
    // Both calls succeed, but the second finds the device already bricked, so the count stays at
    // one.
    EXPECT_EQ(0, device.brickDevice());
    EXPECT_EQ(0, device.brickDevice());
    EXPECT_EQ(1u, recorder.notices().size());
    NrVariant info;
    device.getDeviceInfo(info);
    EXPECT_EQ(NrString("Update Required"), NrString(info["DeviceFirmwareVersionString"]));
    EXPECT_EQ(5, info["DeviceState"].getInt32());

    recorder.clear();
    // Bricking left the device in this state, so asking for it again is no change; the move to
    // idle below is one and is announced.
    device.unbrickDevice(kDeviceStateUpdateRequired);
    EXPECT_TRUE(recorder.notices().empty());
    device.unbrickDevice(kDeviceStateIdle);
    EXPECT_EQ(1u, recorder.notices().size());
    EXPECT_EQ(kDeviceStateIdle, device.getState());
}

TEST_F(DeviceBaseTest, NamePredicates)
{
    struct Case {
        const char* name;
        // Name and model count together: K40 with ZOL_HD2 gives q and k, K40 with Other gives
        // nothing.
        const char* model;
        const char* truePredicates; // initials of the predicates that hold
    };
    // c: Calvex, 7: 75, 1: 150, 3: 30, r: RM90, v: Vesk, e: Embrix, f: EmbrixFX, a: EmbrixAmp,
    // q: Quarion, k: QuarionFX, s: QuarionRack, m: QuarionControl
    const Case cases[] = {
        {"Calvex 75", "Calvex_75", "c7"},
        {"Calvex 150", "calvex_150", "c1"},
        {"Calvex", "Calvex_30", "c3"},
        {"Calvex RM90", "Calvex_RM90", "cr"},
        {"Calvex RM90", "calvex_rm90", "cr"},
        {"Calvex RM90", "RM90", "cr"},
        {"calvex", "Calvex_75", ""}, // the family is tested case-sensitively
        {"Calvex Vesk", "Calvex_Vesk", "cv"},
        {"Embrix FX", "Embrix_FX", "ef"},
        {"Embrix", "EMBRIX_1500", "ea"},
        {"K40", "ZOL_HD2", "qk"},
        {"k47", "ZOL_HD2 rack", "qs"},
        {"M62", "ZOL_HD2", "qm"},
        {"K40", "Other", ""},
        {"Unknown", "Unknown", ""},
    };
    for (const Case& c : cases) {
        NamedDevice d(&center);
        d.setTexts(c.name, c.model);
        // Letters are appended in a fixed order, which the table's strings must follow. Comparing
        // the whole string also catches a predicate that holds when it should not: "c7" fails if a
        // third letter appears.
        std::string got;
        if (d.isDeviceCalvex()) got += 'c';
        if (d.isDeviceCalvex75()) got += '7';
        if (d.isDeviceCalvex150()) got += '1';
        if (d.isDeviceCalvex30()) got += '3';
        if (d.isDeviceCalvexRM90()) got += 'r';
        if (d.isDeviceCalvexVesk()) got += 'v';
        if (d.isDeviceOryn()) got += 'e';
        if (d.isDeviceOrynFX()) got += 'f';
        if (d.isDeviceOrynAmp()) got += 'a';
        if (d.isDeviceQuarion()) got += 'q';
        if (d.isDeviceQuarionFX()) got += 'k';
        if (d.isDeviceQuarionRack()) got += 's';
        if (d.isDeviceQuarionControl()) got += 'm';
        EXPECT_EQ(c.truePredicates, got) << c.name << " / " << c.model;
    }
}

TEST_F(DeviceBaseTest, MatchesVendorProductAndLocation)
{
    NrUSBINFO usb;
    usb.vendorId = 0x0E41;
    usb.productId = 0x5061;
    usb.locationId = 0x01200000;
    usb.name = "Unit";
    NrPlatformObject platform;
    platform.kind = NrPlatformObject::kKindUsb;
    platform.data = &usb;
    NamedDevice device(&center);
    // The qualified call runs the base class version even if a derived class overrides it.
    ASSERT_EQ(0, device.NrDevice::initialize(&platform, nullptr));
    ASSERT_NE(&usb, device.getPlatformObj()->data); // a copy of its own

    struct Case {
        uint16_t vid, pid;
        uint32_t location;
        uint32_t driverMajor;
        bool matches;
    };
    // Vendor, product and location must all agree. The three failing rows each change one of them,
    // so each row shows that its field is compared.
    const Case cases[] = {
        {0x0E41, 0x5061, 0x01200000, 0, true},
        {0x0E41, 0x5061, 0x01200000, 7, true}, // driver version does not count
        {0x0E41, 0x5061, 0x01300000, 0, false},
        {0x04B4, 0x5061, 0x01200000, 0, false},
        {0x0E41, 0x5062, 0x01200000, 0, false},
    };
    for (const Case& c : cases) {
        NrUSBINFO other = usb;
        other.vendorId = c.vid;
        other.productId = c.pid;
        other.locationId = c.location;
        other.driverVersion[0] = c.driverMajor;
        NrPlatformObject p;
        p.kind = NrPlatformObject::kKindUsb;
        p.data = &other;
        EXPECT_EQ(c.matches, device.matchesObj(&p));
    }
    EXPECT_FALSE(device.matchesObj(nullptr));
    // Has a kind but no data, so there is nothing to compare and the answer is false.
    NrPlatformObject empty;
    empty.kind = NrPlatformObject::kKindUsb;
    EXPECT_FALSE(device.matchesObj(&empty));

    // An unusable identity is refused before the device's own is dropped.
    EXPECT_EQ(-9106, device.setPlatformObj(&empty));
    EXPECT_EQ(-9106, device.setPlatformObj(nullptr));
    EXPECT_EQ(NrPlatformObject::kKindUsb, device.getPlatformObj()->kind);
    EXPECT_TRUE(device.matchesObj(&platform));
    // Its own identity again: copied before the old copy goes.
    EXPECT_EQ(0, device.setPlatformObj(device.getPlatformObj()));
    EXPECT_TRUE(device.matchesObj(&platform));
    // Reads the text through the new copy, where a source released too early would show.
    EXPECT_EQ("Unit", std::string(static_cast<NrUSBINFO*>(device.getPlatformObj()->data)->name.getChars()));
    // A new one replaces it.
    NrUSBINFO moved = usb;
    moved.locationId = 0x01300000;
    NrPlatformObject next;
    next.kind = NrPlatformObject::kKindUsb;
    next.data = &moved;
    EXPECT_EQ(0, device.setPlatformObj(&next));
    EXPECT_TRUE(device.matchesObj(&next));
    // The old location no longer matches: the new identity replaced the old one and was not added
    // to it.
    EXPECT_FALSE(device.matchesObj(&platform));
}

TEST_F(DeviceBaseTest, RefusesDisconnectWhileUpdating)
{
    NamedDevice device(&center);
    EXPECT_EQ(0, device.safeToDisconnect());
    // A timeout of 0 still succeeds when no update is running.
    EXPECT_TRUE(device.waitForUpdateToFinish(0));
    device.beginUpdate();
    EXPECT_EQ(-9113, device.safeToDisconnect());
    // Nothing can end the update while this thread waits, so the wait runs out and reports false.
    EXPECT_FALSE(device.waitForUpdateToFinish(10));
    device.finishUpdate();
    EXPECT_EQ(0, device.safeToDisconnect());
}

} // namespace
