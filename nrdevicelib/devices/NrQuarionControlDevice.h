/*
 * Derives one model from the shared MIDI device, adding its own platform initialization, model row
 * and class entry.
 */
#pragma once

#include "NrMidiDevice.h"

// The Quarion Control unit (USB product 0x4243).
class NrQuarionControlDevice : public NrMidiDevice {
public:
    explicit NrQuarionControlDevice(NrDeviceCenterBase* center);
    int initializeForPlatform(NrPlatformObject* platform, NrDeviceSupportCallback supported) override;

    static const NrMidiDeviceModel kModel;
    static const NrDeviceClass kDeviceClass;
};
