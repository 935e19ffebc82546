/*
 * Defines the library's notification names and the official and MIDI names of the devices, one
 * object each for the whole program. The include does more than supply the type: a const object at
 * namespace scope is local to its unit unless it was declared extern before. Without those
 * declarations the users elsewhere would not link.
 */
#include "NrDeviceLib.h"

const NrString DeviceConnect("DeviceConnect");
const NrString DeviceDisconnect("DeviceDisconnect");
const NrString DeviceVerifyingEnvironment("DeviceVerifyingEnvironment");
const NrString DeviceVerifiedEnvironment("DeviceVerifiedEnvironment");
const NrString DeviceInvalidEnvironment("DeviceInvalidEnvironment");
const NrString DeviceState("DeviceState");
const NrString Device_Bricked("Device_Bricked");
// The text has no underscores although the identifier does, while Device_Bricked keeps its own in
// the text; compare with the constant, not with a typed-out name.
const NrString Device_Force_Update("DeviceForceUpdate");
const NrString DeviceUpdateStarting("DeviceUpdateStarting");
const NrString DeviceInterlockHeld("DeviceInterlockHeld");
const NrString DeviceInterlockFailed("DeviceInterlockFailed");
const NrString DeviceUpdateStatus("DeviceUpdateStatus");
const NrString DeviceUpdateCancelled("DeviceUpdateCancelled");
const NrString DeviceUpdateFailed("DeviceUpdateFailed");
const NrString DeviceUpdateFinished("DeviceUpdateFinished");

const NrString Calvex75_OfficialName("Calvex 75");
const NrString Calvex150_OfficialName("Calvex 150");
const NrString Calvex75_150_UsbOfficialName("Calvex 75/150");
const NrString CalvexVesk_OfficialName("Calvex Vesk");
const NrString CalvexRM90_OfficialName("Calvex RM90");
const NrString Calvex30_OfficialName("Calvex 30");
const NrString EmbrixFX_OfficialName("Embrix FX");
const NrString EmbrixAmp_OfficialName("Embrix 1500");
const NrString QuarionFX_OfficialName("Quarion");
const NrString QuarionRack_OfficialName("Quarion Rack");
const NrString QuarionControl_OfficialName("Quarion Control");
const NrString QuarionControl_MidiName("QUARION CONTROL");
const NrString TrevoViDEV_OfficialName("TREVO 3");
const NrString TrevoViDEV_MidiName("TREVO 3");
