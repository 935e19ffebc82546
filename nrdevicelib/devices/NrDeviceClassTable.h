#pragma once

// Which device class serves a product of the maker's vendor identifiers.
// A family's class enters its factory here; until then its products are
// traced as unsupported and refused.

#include <cstdint>

#include "NrDeviceLib.h"

class NrDevice;
class NrDeviceCenterBase;

struct NrDeviceClass {
    const char* className;
    // Creates the object with new; the centre owns it.
    NrDevice* (*create)(NrDeviceCenterBase* center);
    // The class's initialisation (initialize, or initializeForPlatform where
    // the class has one); null means NrDevice::initialize's override.
    int (*initialize)(NrDevice* device, NrPlatformObject* platform, NrDeviceSupportCallback supported);
    // -9115 is answered with "DeviceInterlockHeld", -9116 with
    // "DeviceInterlockFailed" (and the rejection traced).
    bool announcesInterlock;
    // The rejection of a failed initialisation is traced.
    bool tracesRejection;
};

class NrDeviceClassTable {
public:
    static bool isMakersVendor(uint16_t vendorId);
    // The class entry for a product of the maker, or null when none serves it
    // (yet). className is filled whenever the product is known to the table.
    static const NrDeviceClass* classForProduct(uint16_t productId, const char** className = nullptr);
    // Installs (or with null removes) the class of a product the table knows;
    // false for a product the table does not list.
    static bool setClass(uint16_t productId, const NrDeviceClass* deviceClass);
    // Units of one identification group are identified one after another,
    // units of different groups may be identified side by side. Null: a
    // unit that shares nothing with any other and may go beside any.
    static const char* identificationGroup(uint16_t productId);
};
