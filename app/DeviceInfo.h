#pragma once

// The supported-device table: one row per MIDI identifier with the device's
// pictures and the archive chooser's filter. Every look-up reads the table
// again; nothing is cached.

#include <QJsonObject>
#include <QObject>
#include <QString>

class DeviceInfo : public QObject {
    Q_OBJECT
public:
    DeviceInfo(const QString& path, QObject* parent);

    QJsonObject getDeviceObject(unsigned long midiID) const;
    bool isDeviceSupported(unsigned long midiID) const;
    QString getDeviceLogo(unsigned long midiID) const;
    QString getDeviceImage(unsigned long midiID) const;
    QString getDeviceImageSmall(unsigned long midiID) const;
    QString getFileNameFilter(unsigned long midiID) const;

private:
    QString text(unsigned long midiID, const char* key) const;

    QJsonObject fRoot;
};
