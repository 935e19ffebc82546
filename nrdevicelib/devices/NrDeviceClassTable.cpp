#include "NrDeviceClassTable.h"

#include "NrCalvexDevice.h"
#include "NrQuarionDevice.h"
#include "NrQuarionControlDevice.h"
#include "NrTrevoViDEVDevice.h"
#include "NrWirelessSkyletDevice.h"
#include "NrWirelessSkyletTxDevice.h"

#include <mutex>

namespace {

struct Entry {
    uint16_t first;
    uint16_t last;
    const char* className;
    const NrDeviceClass* deviceClass; // null until the family's class exists
    const char* group;                // see identificationGroup
};

// The products of the maker, by the class that serves them. A family's
// issue fills in its class here.
//
// Identification groups: the Quarion floor and rack units share the instance
// interlock and the messaging router's fixed routes; the MIDI units the
// system MIDI service; the bridge units the USB-serial library; the
// receivers the HID layer. A Calvex or Embrix unit talks over its own
// control endpoint only.
const Entry gTable[] = {
    {0x0004, 0x0004, "NrWirelessSkyletTxDevice", &NrWirelessSkyletTxDevice::kDeviceClass, "bridge"},
    {0x00FA, 0x00FA, "NrWirelessSkyletTxDevice", &NrWirelessSkyletTxDevice::kDeviceClass, "bridge"},
    {0x4241, 0x4242, "NrQuarionDevice", &NrQuarionDevice::kDeviceClass, "quarion"},
    {0x4243, 0x4243, "NrQuarionControlDevice", &NrQuarionControlDevice::kDeviceClass, "midi"},
    {0x5061, 0x5066, "NrCalvexDevice", &NrCalvexDevice::kDeviceClass, nullptr},
    {0x5067, 0x5067, "NrTrevoViDEVDevice", &NrTrevoViDEVDevice::kDeviceClass, "midi"},
    {0x5749, 0x5750, "NrWirelessSkyletDevice", &NrWirelessSkyletDevice::kDeviceClass, "hid"},
};

// Per product, so that a test class can serve one product of a range.
struct Override {
    uint16_t productId;
    const NrDeviceClass* deviceClass;
};
std::mutex gLock;
Override gOverrides[32];
unsigned gOverrideCount = 0; // guarded by gLock

const Entry* entryFor(uint16_t productId)
{
    for (const Entry& e : gTable)
        if (productId >= e.first && productId <= e.last)
            return &e;
    return nullptr;
}

} // namespace

bool NrDeviceClassTable::isMakersVendor(uint16_t vendorId)
{
    return vendorId == 0x04B4 || vendorId == 0x0E41;
}

const NrDeviceClass* NrDeviceClassTable::classForProduct(uint16_t productId, const char** className)
{
    const Entry* e = entryFor(productId);
    if (className)
        *className = e ? e->className : nullptr;
    if (!e)
        return nullptr;
    std::lock_guard<std::mutex> hold(gLock);
    for (unsigned i = 0; i < gOverrideCount; ++i)
        if (gOverrides[i].productId == productId)
            return gOverrides[i].deviceClass;
    return e->deviceClass;
}

bool NrDeviceClassTable::setClass(uint16_t productId, const NrDeviceClass* deviceClass)
{
    if (!entryFor(productId))
        return false;
    std::lock_guard<std::mutex> hold(gLock);
    for (unsigned i = 0; i < gOverrideCount; ++i) {
        if (gOverrides[i].productId == productId) {
            if (deviceClass) {
                gOverrides[i].deviceClass = deviceClass;
            } else {
                gOverrides[i] = gOverrides[gOverrideCount - 1];
                --gOverrideCount;
            }
            return true;
        }
    }
    if (!deviceClass)
        return true;
    if (gOverrideCount == sizeof(gOverrides) / sizeof(gOverrides[0]))
        return false;
    gOverrides[gOverrideCount++] = Override{productId, deviceClass};
    return true;
}

const char* NrDeviceClassTable::identificationGroup(uint16_t productId)
{
    const Entry* e = entryFor(productId);
    return e ? e->group : nullptr;
}
