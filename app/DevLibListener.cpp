/*
 * Maps each notification name it knows to one Qt signal and passes the device handle on only where
 * the signal declares one. The constructor registers both handle types, and after that the object
 * keeps no state of its own, so each notification is handled independently of the ones before it.
 * A name that matches no branch is logged and emits nothing.
 */
#include "DevLibListener.h"

#include <QDebug>
#include <QMetaType>

#include <cstring>

namespace {

// Whole-length, byte-for-byte comparison; an empty name matches nothing.
bool sameName(const NrString& name, const char* known)
{
    // The length test comes before memcmp, so exactly that many bytes are read from either text.
    // It also stops a prefix from matching: "DeviceState" has 11 bytes and can't match a longer
    // name.
    size_t length = std::strlen(known);
    return name.getByteLength() == length && length != 0 && std::memcmp(name.getChars(), known, length) == 0;
}

} // namespace

DevLibListener::DevLibListener(QObject* parent) : QObject(parent)
{
    // The handle travels by its typedef's name through queued connections.
    qRegisterMetaType<DEVHANDLE>("DEVHANDLE");
    qRegisterMetaType<COMPHANDLE>("COMPHANDLE");
}

void DevLibListener::handleNrDeviceLibNotification(DEVHANDLE handle, const NrString& name,
                                                   const NrVariant& payload, void*)
{
    // Progress notifications are the only ones kept out of the log; unknown names still show up
    // there.
    if (!sameName(name, "DeviceUpdateStatus")) {
        qDebug("virtual void DevLibListener::handleNrDeviceLibNotification(DEVHANDLE, const NrString &, "
               "const NrVariant &, void *)");
        qDebug("%s DEVHANDLE %u", name.getChars(), static_cast<unsigned>(handle));
    }

    // The names are distinct and compared whole, so at most one branch runs and their order is
    // free. A status payload of another type than float is reported as 0.
    if (sameName(name, "DeviceConnect"))
        emit deviceConnect(handle);
    else if (sameName(name, "DeviceDisconnect"))
        emit deviceDisconnect(handle);
    else if (sameName(name, "DeviceState"))
        emit deviceState();
    else if (sameName(name, "Device_Bricked"))
        emit deviceBricked();
    else if (sameName(name, "DeviceForceUpdate"))
        emit deviceForceUpdate();
    else if (sameName(name, "DeviceUpdateStarting"))
        emit deviceUpdateStarting();
    else if (sameName(name, "DeviceUpdateStatus"))
        emit deviceUpdateStatus(payload.getType() == kNrVariantFloat ? payload.getFloat() : 0.0f);
    else if (sameName(name, "DeviceUpdateCancelled"))
        emit deviceUpdateCanceled();
    else if (sameName(name, "DeviceUpdateFailed"))
        emit deviceUpdateFailed();
    else if (sameName(name, "DeviceUpdateFinished"))
        emit deviceUpdateFinished();
    else if (sameName(name, "DeviceVerifyingEnvironment"))
        emit deviceVerifyingEnvironment(handle);
    else if (sameName(name, "DeviceVerifiedEnvironment"))
        emit deviceVerifiedEnvironment(handle);
    else if (sameName(name, "DeviceInvalidEnvironment"))
        emit deviceInvalidEnvironment(handle);
}
