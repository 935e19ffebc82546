/*
 * Creates, hands out and destroys the single device library object of the process. The first
 * create call fixes the backend: the real USB one, or a simulated bus when NORVANE_SIMULATION
 * names a scenario file. Later create calls return the existing object unchanged until it is
 * destroyed.
 */
#include <cstdlib>

#include "NrDeviceCenter_Linux.h"
#include "NrDeviceLib.h"
#include "NrTrace.h"
#include "NrUsbBackend_Linux.h"
#include "SimBus.h"
#include "SimCalvexDevice.h"
#include "SimMidiDevice.h"
#include "SimCyBridge.h"
#include "SimQuarionUnit.h"
#include "SimSkyletReceiver.h"

INrDeviceLib* gpNrDeviceLibInstance = nullptr;

namespace {

NrUsbBackend* makeBackend()
{
    const char* scenario = std::getenv("NORVANE_SIMULATION");
    // A variable that is set but empty counts as unset and gives the real bus.
    if (!scenario || !*scenario)
        return new NrUsbBackend_Linux;
    SimCalvexDevice::registerScenarioFamily();
    SimQuarionUnit::registerScenarioFamily();
    SimMidiDevice::registerScenarioFamily();
    SimSkyletReceiver::registerScenarioFamily();
    SimCyBridge::registerScenarioFamilies();
    NrString error;
    SimBus* bus = SimBus::fromScenarioFile(scenario, &error);
    if (bus)
        return bus;
    // Never fall back to the real bus when a simulation was asked for.
    _NrTrace("NrDeviceLib::CreateDeviceLib() - simulation scenario %s refused: %s; no devices\n", scenario,
             error.getChars());
    return new SimBus;
}

} // namespace

INrDeviceLib* NrDeviceLib::CreateDeviceLib()
{
    if (!gpNrDeviceLibInstance)
        gpNrDeviceLibInstance = new NrDeviceCenter_Linux(makeBackend(), true);
    return gpNrDeviceLibInstance;
}

INrDeviceLib* NrDeviceLib::CreateDeviceLibOnBackend(NrUsbBackend* backend)
{
    // The backend stays the caller's (owned is false) and must outlive the library object; when an
    // object already exists, the argument is ignored.
    if (!gpNrDeviceLibInstance)
        gpNrDeviceLibInstance = new NrDeviceCenter_Linux(backend, false);
    return gpNrDeviceLibInstance;
}

INrDeviceLib* NrDeviceLib::SharedDeviceLibInstance()
{
    return gpNrDeviceLibInstance;
}

void NrDeviceLib::DestroyDeviceLib(INrDeviceLib* library)
{
    delete library;
    gpNrDeviceLibInstance = nullptr;
}
