#pragma once

// Turns the device library's notifications into Qt signals. Signals emitted on
// another thread reach GUI-thread receivers queued; on the GUI thread they are
// delivered before the notification call returns.

#include <QObject>

#include "NrDeviceLib.h"

class DevLibListener : public QObject, public INrDeviceLibNotificationDelegate {
    Q_OBJECT
public:
    explicit DevLibListener(QObject* parent);

    void handleNrDeviceLibNotification(DEVHANDLE handle, const NrString& name, const NrVariant& payload,
                                       void* context) override;

signals:
    void deviceConnect(DEVHANDLE device);
    void deviceDisconnect(DEVHANDLE device);
    void deviceState();
    void deviceBricked();
    void deviceForceUpdate();
    void deviceUpdateStarting();
    void deviceUpdateStatus(float progress);
    void deviceUpdateCanceled();
    void deviceUpdateFailed();
    void deviceUpdateFinished();
    void deviceVerifyingEnvironment(DEVHANDLE device);
    void deviceVerifiedEnvironment(DEVHANDLE device);
    void deviceInvalidEnvironment(DEVHANDLE device);
};
