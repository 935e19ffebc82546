/*
 * Fills a device's properties from the device library and completes them with pictures and a file
 * filter looked up by MIDI identifier. updateDeviceInfo drives this: it sets the device's own
 * values first, then builds components if the library says they can be updated, and hands the
 * finished list to setComponents. The static functions at the end let QML work on that same list
 * through the list property.
 */
#include "Device.h"

#include "DeviceInfo.h"
#include "DeviceSetter.h"

namespace {

// A variant that yields no string gives an empty QString, so a refill clears a text that is no
// longer reported. The byte length is passed on, so the conversion doesn't depend on a terminating
// zero.
QString textOf(const NrVariant& value)
{
    const NrString* text = value.getString();
    return text ? QString::fromUtf8(text->getChars(), static_cast<int>(text->getByteLength())) : QString();
}

// The table's key is unsigned; a negative identifier widens with its sign and
// so matches no row.
unsigned long tableKey(int midiID)
{
    // For example, 4660 stays 4660, while -1 becomes the largest unsigned long.
    return static_cast<unsigned long>(static_cast<long>(midiID));
}

} // namespace

// The table may be null; updateDeviceInfo then leaves pictures and filter as they were.
Device::Device(DeviceInfo* table, QObject* parent) : QObject(parent), fTable(table) {}

Device::~Device()
{
    // The list is emptied before the signal, so a receiver that reads it finds no components
    // instead of ones about to be deleted with their parent.
    fComponents.clear();
    emit componentsChanged();
}

// Each line expands to a setter that compares, stores and then emits, so a receiver of the signal
// already reads the new value.
NR_DEFINE_SETTER(Device, setHandle, DEVHANDLE, fHandle, handleChanged)
NR_DEFINE_SETTER(Device, setMidiID, int, fMidiID, midiIDChanged)
NR_DEFINE_SETTER(Device, setName, const QString&, fName, nameChanged)
NR_DEFINE_SETTER(Device, setOfficialName, const QString&, fOfficialName, officialNameChanged)
NR_DEFINE_SETTER(Device, setModel, const QString&, fModel, modelChanged)
NR_DEFINE_SETTER(Device, setSerialNumber, const QString&, fSerialNumber, serialNumberChanged)
NR_DEFINE_SETTER(Device, setFirmwareVersion, int, fFirmwareVersion, firmwareVersionChanged)
NR_DEFINE_SETTER(Device, setFirmwareVersionString, const QString&, fFirmwareVersionString,
                 firmwareVersionStringChanged)
NR_DEFINE_SETTER(Device, setLogo, const QString&, fLogo, logoChanged)
NR_DEFINE_SETTER(Device, setImage, const QString&, fImage, imageChanged)
NR_DEFINE_SETTER(Device, setSmallImage, const QString&, fSmallImage, smallImageChanged)
NR_DEFINE_SETTER(Device, setFileNameFilter, const QString&, fFileNameFilter, fileNameFilterChanged)
NR_DEFINE_SETTER(Device, setIsVerifyingEnvironment, bool, fIsVerifyingEnvironment, isVerifyingEnvironmentChanged)
NR_DEFINE_SETTER(Device, setIsEnvironmentVerified, bool, fIsEnvironmentVerified, isEnvironmentVerifiedChanged)

void Device::updateDeviceInfo(unsigned handle)
{
    setHandle(handle);
    INrDeviceLib* library = NrDeviceLib::SharedDeviceLibInstance();
    NrVariant filled;
    // Without a library the dictionary stays in its default state, and the reads below work on
    // that.
    if (library)
        library->getDeviceInfo(handle, filled);
    const NrVariant& info = filled; // reads never add keys

    setMidiID(info["DeviceMidiId"].toInt32());
    setName(textOf(info["DeviceName"]));
    setOfficialName(textOf(info["DeviceOfficialName"]));
    setModel(textOf(info["DeviceModel"]));
    setSerialNumber(textOf(info["DeviceSerialNo"]));
    setFirmwareVersion(info["DeviceFirmwareVersion"].toInt32());
    setFirmwareVersionString(textOf(info["DeviceFirmwareVersionString"]));
    // The key comes from fMidiID, so setMidiID has to run before this block; otherwise the
    // pictures would belong to the previous identifier.
    if (fTable) {
        unsigned long key = tableKey(fMidiID);
        setLogo(fTable->getDeviceLogo(key));
        setImage(fTable->getDeviceImage(key));
        setSmallImage(fTable->getDeviceImageSmall(key));
        setFileNameFilter(fTable->getFileNameFilter(key));
    }

    // Only a real boolean true leads on to the components; a number or a text in its place counts
    // as no.
    const NrVariant& composite = info["DeviceSupportsComponentUpdates"];
    if (composite.getType() != kNrVariantBool || !composite.getBool() || !library)
        return;
    NrVariant listed;
    library->getDeviceCompositeInfo(handle, listed);
    const NrVariant& parts = listed;
    QList<DeviceComponent*> fresh;
    // A reply that isn't an array counts as zero parts, so an empty list replaces the old
    // components.
    unsigned long long count = parts.getArray() ? parts.getCount() : 0;
    for (unsigned i = 0; i < count; ++i) {
        const NrVariant& part = parts[i];
        // Making the device the parent gives it ownership, and setComponents relies on that parent
        // to decide what it may free.
        auto* c = new DeviceComponent(this);
        c->setName(textOf(part["ComponentName"]));
        c->setFirmwareVersion(part["ComponentVersion"].toInt32());
        c->setFirmwareVersionString(textOf(part["ComponentVersionString"]));
        c->setHandle(part["ComponentHandle"].toUInt32());
        c->setMidiID(part["ComponentMidiId"].toInt32());
        if (fTable) {
            // A component has its own MIDI identifier, so its pictures and filter can differ from
            // the device's.
            unsigned long key = tableKey(c->midiID());
            c->setLogo(fTable->getDeviceLogo(key));
            c->setImage(fTable->getDeviceImage(key));
            c->setSmallImage(fTable->getDeviceImageSmall(key));
            c->setFileNameFilter(fTable->getFileNameFilter(key));
        }
        fresh.append(c);
    }
    // The list is swapped in only now, so QML never sees a half-filled component.
    setComponents(fresh);
}

void Device::setComponents(const QList<DeviceComponent*>& components)
{
    // The old list is kept aside so that it can be compared after the swap. Going from A, B to B,
    // C schedules A for deletion and keeps B; a component with another parent is left alone.
    QList<DeviceComponent*> old = fComponents;
    fComponents = components;
    emit componentsChanged();
    // A refill frees the previous components once QML has let go of them, so
    // a device refilled after every update does not pile them up.
    for (DeviceComponent* c : old)
        if (c && c->parent() == this && !fComponents.contains(c))
            c->deleteLater();
}

DeviceComponent* Device::component(int index) const
{
    // An index outside the list gives null instead of tripping QList::at.
    return index >= 0 && index < fComponents.count() ? fComponents.at(index) : nullptr;
}

QQmlListProperty<DeviceComponent> Device::components()
{
    // The first argument is the owning object, the second the data pointer that the callbacks cast
    // back to Device.
    return QQmlListProperty<DeviceComponent>(this, this, &Device::appendComponent, &Device::countComponents,
                                             &Device::componentAt, &Device::clearComponents);
}

void Device::appendComponent(QQmlListProperty<DeviceComponent>* list, DeviceComponent* component)
{
    auto* device = static_cast<Device*>(list->data);
    // A null component is ignored, and an accepted one keeps the parent it came with.
    if (!device || !component)
        return;
    device->fComponents.append(component);
    emit device->componentsChanged();
}

int Device::countComponents(QQmlListProperty<DeviceComponent>* list)
{
    auto* device = static_cast<Device*>(list->data);
    return device ? device->fComponents.count() : 0;
}

DeviceComponent* Device::componentAt(QQmlListProperty<DeviceComponent>* list, int index)
{
    auto* device = static_cast<Device*>(list->data);
    return device ? device->component(index) : nullptr;
}

void Device::clearComponents(QQmlListProperty<DeviceComponent>* list)
{
    auto* device = static_cast<Device*>(list->data);
    if (device)
        device->fComponents.clear();
}
