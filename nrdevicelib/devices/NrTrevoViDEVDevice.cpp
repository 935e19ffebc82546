/*
 * Supplies the device table with one foot controller: the class record pairs a factory with an
 * initialize hook, and the model record holds the constants that the base constructor receives.
 */
#include "NrTrevoViDEVDevice.h"

namespace {

NrDevice* create(NrDeviceCenterBase* center)
{
    return new NrTrevoViDEVDevice(center);
}

int initializeTrevo(NrDevice* device, NrPlatformObject* platform, NrDeviceSupportCallback supported)
{
    // Valid because the record that names this hook also names create.
    return static_cast<NrTrevoViDEVDevice*>(device)->initializeForPlatform(platform, supported);
}

} // namespace

const NrMidiDeviceModel NrTrevoViDEVDevice::kModel = {
    "NrTrevoViDEVDevice", 0x5067, 0x00110003, &TrevoViDEV_OfficialName, "TREVO 3", "M63", &TrevoViDEV_MidiName,
    true, 0x11, 32, "Trevo3.bin", true};

const NrDeviceClass NrTrevoViDEVDevice::kDeviceClass = {"NrTrevoViDEVDevice", create, initializeTrevo, false, true};

NrTrevoViDEVDevice::NrTrevoViDEVDevice(NrDeviceCenterBase* center) : NrMidiDevice(center, kModel)
{
}
