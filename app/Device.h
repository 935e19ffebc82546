/*
 * Declares the bindable state of one device. The plain properties follow one pattern: a getter
 * returns the field, and a setter stores a differing value and emits the matching signal.
 * updateDeviceInfo goes through these same setters, so a refill notifies QML only about what
 * really changed. Components work differently: they are a list of object pointers, exposed through
 * static callbacks and replaced as a whole by setComponents.
 */
#pragma once

// A connected device as QML sees it, filled from the device library's
// information dictionaries and the supported-device table.

#include <QList>
#include <QObject>
#include <QQmlListProperty>
#include <QString>

#include "DeviceComponent.h"
#include "NrDeviceLib.h"

// A pointer is all this header needs, so the table's definition is included only in the source
// file.
class DeviceInfo;

// The components property has no WRITE accessor; QML changes the list through the list property's
// callbacks, while C++ code uses setComponents.
class Device : public QObject {
    Q_OBJECT
    Q_PROPERTY(DEVHANDLE handle READ handle WRITE setHandle NOTIFY handleChanged)
    Q_PROPERTY(int midiID READ midiID WRITE setMidiID NOTIFY midiIDChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString officialName READ officialName WRITE setOfficialName NOTIFY officialNameChanged)
    Q_PROPERTY(QString model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(QString serialNumber READ serialNumber WRITE setSerialNumber NOTIFY serialNumberChanged)
    Q_PROPERTY(int firmwareVersion READ firmwareVersion WRITE setFirmwareVersion NOTIFY firmwareVersionChanged)
    Q_PROPERTY(QString firmwareVersionString READ firmwareVersionString WRITE setFirmwareVersionString
                   NOTIFY firmwareVersionStringChanged)
    Q_PROPERTY(QString logo READ logo WRITE setLogo NOTIFY logoChanged)
    Q_PROPERTY(QString image READ image WRITE setImage NOTIFY imageChanged)
    Q_PROPERTY(QString smallImage READ smallImage WRITE setSmallImage NOTIFY smallImageChanged)
    Q_PROPERTY(QString fileNameFilter READ fileNameFilter WRITE setFileNameFilter NOTIFY fileNameFilterChanged)
    Q_PROPERTY(bool isVerifyingEnvironment READ isVerifyingEnvironment WRITE setIsVerifyingEnvironment
                   NOTIFY isVerifyingEnvironmentChanged)
    Q_PROPERTY(bool isEnvironmentVerified READ isEnvironmentVerified WRITE setIsEnvironmentVerified
                   NOTIFY isEnvironmentVerifiedChanged)
    Q_PROPERTY(QQmlListProperty<DeviceComponent> components READ components NOTIFY componentsChanged)
public:
    // The table is kept as a raw pointer and read on each refill, so it has to outlive the device
    // unless it is null.
    Device(DeviceInfo* table, QObject* parent);
    ~Device() override;

    // Refills the device from the shared device library.
    void updateDeviceInfo(unsigned handle);

    // Getters return copies; for QString that is cheap, because Qt shares the text until one side
    // changes it.
    DEVHANDLE handle() const { return fHandle; }
    int midiID() const { return fMidiID; }
    QString name() const { return fName; }
    QString officialName() const { return fOfficialName; }
    QString model() const { return fModel; }
    QString serialNumber() const { return fSerialNumber; }
    int firmwareVersion() const { return fFirmwareVersion; }
    QString firmwareVersionString() const { return fFirmwareVersionString; }
    QString logo() const { return fLogo; }
    QString image() const { return fImage; }
    QString smallImage() const { return fSmallImage; }
    QString fileNameFilter() const { return fFileNameFilter; }
    // updateDeviceInfo doesn't touch these two flags, so a refill keeps their values; they change
    // only through their setters.
    bool isVerifyingEnvironment() const { return fIsVerifyingEnvironment; }
    bool isEnvironmentVerified() const { return fIsEnvironmentVerified; }

    // Setting the value already held is silent, so a caller may set a property repeatedly without
    // causing binding updates.
    void setHandle(DEVHANDLE value);
    void setMidiID(int value);
    void setName(const QString& value);
    void setOfficialName(const QString& value);
    void setModel(const QString& value);
    void setSerialNumber(const QString& value);
    void setFirmwareVersion(int value);
    void setFirmwareVersionString(const QString& value);
    void setLogo(const QString& value);
    void setImage(const QString& value);
    void setSmallImage(const QString& value);
    void setFileNameFilter(const QString& value);
    void setIsVerifyingEnvironment(bool value);
    void setIsEnvironmentVerified(bool value);

    // Builds a new list property on each call, but all of them work on the same fComponents.
    QQmlListProperty<DeviceComponent> components();
    // Replaces the whole list. Former components that are children of this device and missing from
    // the new list are deleted later by the event loop, so don't hold on to pointers from
    // component() across this call.
    void setComponents(const QList<DeviceComponent*>& components);
    // Valid indexes for component() run from 0 to one less than this count.
    int componentsCount() const { return fComponents.count(); }
    DeviceComponent* component(int index) const;

signals:
    // The signals carry no value; a receiver reads the getter, which is already up to date.
    void handleChanged();
    void midiIDChanged();
    void nameChanged();
    void officialNameChanged();
    void modelChanged();
    void serialNumberChanged();
    void firmwareVersionChanged();
    void firmwareVersionStringChanged();
    void logoChanged();
    void imageChanged();
    void smallImageChanged();
    void fileNameFilterChanged();
    void isVerifyingEnvironmentChanged();
    void isEnvironmentVerifiedChanged();
    // Unlike the signals above, this one is emitted by setComponents without comparing the lists,
    // so setting an equal list still notifies.
    void componentsChanged();

private:
    // These are static because QQmlListProperty takes plain function pointers; the device comes
    // back through the property's data pointer.
    static void appendComponent(QQmlListProperty<DeviceComponent>* list, DeviceComponent* component);
    static int countComponents(QQmlListProperty<DeviceComponent>* list);
    static DeviceComponent* componentAt(QQmlListProperty<DeviceComponent>* list, int index);
    static void clearComponents(QQmlListProperty<DeviceComponent>* list);

    DeviceInfo* fTable; // not owned
    DEVHANDLE fHandle = 0;
    // Signed here but unsigned in the table, so it has to be converted before a look-up.
    int fMidiID = 0;
    QString fName;
    QString fOfficialName;
    QString fModel;
    QString fSerialNumber;
    // The number and the text below are read from separate library entries; neither is derived
    // from the other.
    int fFirmwareVersion = 0;
    QString fFirmwareVersionString;
    QString fLogo;
    QString fImage;
    QString fSmallImage;
    QString fFileNameFilter;
    bool fIsVerifyingEnvironment = false;
    bool fIsEnvironmentVerified = false;
    // The list itself owns nothing: lifetime follows each component's QObject parent, and a
    // component appended from QML may have a parent other than this device.
    QList<DeviceComponent*> fComponents;
};
