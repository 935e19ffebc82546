/*
 * Binds the shared MIDI behaviour to one model: a constant row of its differences goes to the base
 * constructor, and a class entry supplies the functions that create and initialize it.
 */
#include "NrQuarionControlDevice.h"

namespace {

NrDevice* create(NrDeviceCenterBase* center)
{
    return new NrQuarionControlDevice(center);
}

int initializeQuarionControl(NrDevice* device, NrPlatformObject* platform, NrDeviceSupportCallback supported)
{
    // The downcast holds because the class entry pairs this function with create().
    return static_cast<NrQuarionControlDevice*>(device)->initializeForPlatform(platform, supported);
}

} // namespace

const NrMidiDeviceModel NrQuarionControlDevice::kModel = {
    "NrQuarionControlDevice", 0x4243, 0x00210003, &QuarionControl_OfficialName, "ZOL_HD2", "M62",
    &QuarionControl_MidiName, false, 0x21, 128, "QuarionControl.bin", false};

const NrDeviceClass NrQuarionControlDevice::kDeviceClass = {"NrQuarionControlDevice", create,
                                                            initializeQuarionControl, false, true};

NrQuarionControlDevice::NrQuarionControlDevice(NrDeviceCenterBase* center) : NrMidiDevice(center, kModel)
{
}
