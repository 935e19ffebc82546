// The scenario reader of NORVANE_SIMULATION on arbitrary text, with every
// simulated family registered as the library registers them.
#include <cstddef>
#include <cstdint>

#include "NrBuffer.h"
#include "NrJson.h"
#include "SimBus.h"
#include "SimCalvexDevice.h"
#include "SimQuarionUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool registered = [] {
        SimCalvexDevice::registerScenarioFamily();
        SimQuarionUnit::registerScenarioFamily();
        return true;
    }();
    (void)registered;
    NrBuffer text(data, size);
    NrVariant scenario;
    if (!NrJson::read(text, scenario))
        return 0;
    NrString error;
    SimBus* bus = SimBus::fromScenario(scenario, &error);
    if (!bus && error.getLength() == 0)
        __builtin_trap(); // a refusal always says why
    delete bus;
    return 0;
}
