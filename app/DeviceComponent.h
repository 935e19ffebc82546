/*
 * Holds the name, handle, firmware version and table look-ups of a single component as bindable
 * properties. It has no logic beyond change detection and never contacts the library or the table
 * itself. Device creates and fills it, then publishes it in its component list.
 */
#pragma once

// One component of a composite device, as QML sees it.

#include <QObject>
#include <QString>

#include "NrDeviceLib.h"

// The properties mirror part of Device's, under the same names, so QML can read either kind of
// object in the same way.
class DeviceComponent : public QObject {
    Q_OBJECT
    Q_PROPERTY(COMPHANDLE handle READ handle WRITE setHandle NOTIFY handleChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(int firmwareVersion READ firmwareVersion WRITE setFirmwareVersion NOTIFY firmwareVersionChanged)
    Q_PROPERTY(QString firmwareVersionString READ firmwareVersionString WRITE setFirmwareVersionString
                   NOTIFY firmwareVersionStringChanged)
    Q_PROPERTY(int midiID READ midiID WRITE setMidiID NOTIFY midiIDChanged)
    Q_PROPERTY(QString logo READ logo WRITE setLogo NOTIFY logoChanged)
    Q_PROPERTY(QString image READ image WRITE setImage NOTIFY imageChanged)
    Q_PROPERTY(QString smallImage READ smallImage WRITE setSmallImage NOTIFY smallImageChanged)
    Q_PROPERTY(QString fileNameFilter READ fileNameFilter WRITE setFileNameFilter NOTIFY fileNameFilterChanged)
public:
    // Device passes itself as the parent, which ties the component's life to the device and marks
    // it as one the device may free.
    explicit DeviceComponent(QObject* parent);

    COMPHANDLE handle() const { return fHandle; }
    QString name() const { return fName; }
    int firmwareVersion() const { return fFirmwareVersion; }
    QString firmwareVersionString() const { return fFirmwareVersionString; }
    int midiID() const { return fMidiID; }
    QString logo() const { return fLogo; }
    QString image() const { return fImage; }
    QString smallImage() const { return fSmallImage; }
    QString fileNameFilter() const { return fFileNameFilter; }

    // These setters emit even while nobody is connected yet, as when Device fills a new component,
    // and that has no effect.
    void setHandle(COMPHANDLE value);
    void setName(const QString& value);
    void setFirmwareVersion(int value);
    void setFirmwareVersionString(const QString& value);
    void setMidiID(int value);
    void setLogo(const QString& value);
    void setImage(const QString& value);
    void setSmallImage(const QString& value);
    void setFileNameFilter(const QString& value);

signals:
    void handleChanged();
    void nameChanged();
    void firmwareVersionChanged();
    void firmwareVersionStringChanged();
    void midiIDChanged();
    void logoChanged();
    void imageChanged();
    void smallImageChanged();
    void fileNameFilterChanged();

private:
    // Zero until Device fills it in from the component's entry.
    COMPHANDLE fHandle = 0;
    QString fName;
    int fFirmwareVersion = 0;
    QString fFirmwareVersionString;
    // The key for the four table values below, so it is set before they are looked up.
    int fMidiID = 0;
    QString fLogo;
    QString fImage;
    QString fSmallImage;
    QString fFileNameFilter;
};
