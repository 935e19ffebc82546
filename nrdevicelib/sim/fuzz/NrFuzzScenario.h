#pragma once

// The scenario reader of NORVANE_SIMULATION on arbitrary text, with every
// simulated family registered as the library registers them.

#include <cstddef>
#include <cstdint>

#include "NrBuffer.h"
#include "NrJson.h"
#include "SimBus.h"
#include "SimCalvexDevice.h"
#include "SimCyBridge.h"
#include "SimMidiDevice.h"
#include "SimQuarionUnit.h"
#include "SimSkyletReceiver.h"

// True when the text is a scenario the bus takes.
inline bool NrFuzzScenario(const uint8_t* data, size_t size)
{
    static bool registered = [] {
        SimCalvexDevice::registerScenarioFamily();
        SimQuarionUnit::registerScenarioFamily();
        SimMidiDevice::registerScenarioFamily();
        SimSkyletReceiver::registerScenarioFamily();
        SimCyBridge::registerScenarioFamilies();
        return true;
    }();
    (void)registered;
    NrBuffer text(data, size);
    NrVariant scenario;
    if (!NrJson::read(text, scenario))
        return false;
    NrString error;
    SimBus* bus = SimBus::fromScenario(scenario, &error);
    if (!bus && error.getLength() == 0)
        __builtin_trap(); // a refusal always says why
    const bool taken = bus != nullptr;
    delete bus;
    return taken;
}
