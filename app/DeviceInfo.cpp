/*
 * Loads a JSON file once, in the constructor, and answers look-ups by MIDI identifier from the
 * parsed object. The public getters go through text() or getDeviceObject(), which scans the
 * "devices" array on each call.
 */
#include "DeviceInfo.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

DeviceInfo::DeviceInfo(const QString& path, QObject* parent) : QObject(parent)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug().noquote() << "Can not open " + path;
        // fRoot stays empty, so each later look-up finds nothing, and the caller gets no other
        // sign of the failure than the log.
        return;
    }
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    if (error.error != QJsonParseError::NoError)
        qDebug().noquote() << "Can not read " + path + " : " + error.errorString();
    // After a parse error the document is null and object() is empty, so the table behaves as if
    // it had no rows.
    fRoot = document.object();
}

QJsonObject DeviceInfo::getDeviceObject(unsigned long midiID) const
{
    const QJsonArray rows = fRoot.value("devices").toArray();
    // Rows are tried in file order, and the first match wins if an identifier occurs twice.
    for (const QJsonValue& row : rows) {
        QJsonObject object = row.toObject();
        bool ok = false;
        QString id = object.value("midiID").toString();
        // toULong takes the "0x" prefix itself in base 16.
        unsigned long value = id.toULong(&ok, 16);
        // A missing or malformed identifier leaves ok false, so its row can't match 0 by accident.
        // Both "1234" and "0x1234" match 4660.
        if (ok && value == midiID)
            return object;
    }
    return QJsonObject();
}

bool DeviceInfo::isDeviceSupported(unsigned long midiID) const
{
    // A row that matched holds at least its midiID, so an empty object can only mean that none was
    // found.
    return !getDeviceObject(midiID).isEmpty();
}

QString DeviceInfo::text(unsigned long midiID, const char* key) const
{
    QJsonValue value = getDeviceObject(midiID).value(QLatin1String(key));
    // A missing row, a missing key and a value that isn't a string all give the same empty text.
    return value.isString() ? value.toString() : QString();
}

QString DeviceInfo::getDeviceLogo(unsigned long midiID) const
{
    return text(midiID, "logo");
}

QString DeviceInfo::getDeviceImage(unsigned long midiID) const
{
    return text(midiID, "image");
}

QString DeviceInfo::getDeviceImageSmall(unsigned long midiID) const
{
    return text(midiID, "smallImage");
}

QString DeviceInfo::getFileNameFilter(unsigned long midiID) const
{
    return text(midiID, "filter");
}
