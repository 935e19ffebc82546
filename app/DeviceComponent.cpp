/*
 * Generates the component's setters from the shared macro, while the values come from
 * Device::updateDeviceInfo, which sets them before the component joins the device's list.
 */
#include "DeviceComponent.h"

#include "DeviceSetter.h"

DeviceComponent::DeviceComponent(QObject* parent) : QObject(parent) {}

// COMPHANDLE is passed by value and the texts by const reference, so a text equal to the stored
// one is compared without being copied.
NR_DEFINE_SETTER(DeviceComponent, setHandle, COMPHANDLE, fHandle, handleChanged)
NR_DEFINE_SETTER(DeviceComponent, setName, const QString&, fName, nameChanged)
NR_DEFINE_SETTER(DeviceComponent, setFirmwareVersion, int, fFirmwareVersion, firmwareVersionChanged)
NR_DEFINE_SETTER(DeviceComponent, setFirmwareVersionString, const QString&, fFirmwareVersionString,
                 firmwareVersionStringChanged)
NR_DEFINE_SETTER(DeviceComponent, setMidiID, int, fMidiID, midiIDChanged)
NR_DEFINE_SETTER(DeviceComponent, setLogo, const QString&, fLogo, logoChanged)
NR_DEFINE_SETTER(DeviceComponent, setImage, const QString&, fImage, imageChanged)
NR_DEFINE_SETTER(DeviceComponent, setSmallImage, const QString&, fSmallImage, smallImageChanged)
NR_DEFINE_SETTER(DeviceComponent, setFileNameFilter, const QString&, fFileNameFilter, fileNameFilterChanged)
