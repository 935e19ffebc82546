#pragma once

#include "NrMidiDevice.h"

// The Trevo ViDEV foot controller (USB product 0x5067).
class NrTrevoViDEVDevice : public NrMidiDevice {
public:
    explicit NrTrevoViDEVDevice(NrDeviceCenterBase* center);
    int initializeForPlatform(NrPlatformObject* platform, NrDeviceSupportCallback supported) override;

    static const NrMidiDeviceModel kModel;
    static const NrDeviceClass kDeviceClass;
};
