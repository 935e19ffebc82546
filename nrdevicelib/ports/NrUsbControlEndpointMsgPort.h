#pragma once

#include <memory>

#include "NrMsgPort.h"
#include "NrUsbControlEndpointItf.h"

// Message port of a device driven only by control requests on endpoint 0.
// It moves no bulk data; the device's own requests go through ControlRequest.
class NrUsbControlEndpointMsgPort : public NrMsgPort {
public:
    // platform is borrowed (the device's own copy) and must outlive the port.
    NrUsbControlEndpointMsgPort(NrPlatformObject* platform, ePortMode mode, int heartbeatTimeout,
                                int heartbeatInterval);
    ~NrUsbControlEndpointMsgPort() override;

    int open() override;
    int close() override;
    int read(void*, unsigned long) override { return -1; }
    int write(const void*, unsigned long) override { return -1; }
    void* getUnderlyingPort() override { return fControl.get(); }

    virtual int initializeForPlatform();
    // Takes no lock and needs no open flag; a closed port fails with -9108.
    virtual int ControlRequest(unsigned char request, NrUsbControlTransferRequestType type,
                               NrUsbControlTransferDirection direction, NrUsbControlTransferRecipient recipient,
                               unsigned short value, unsigned short index, void* data, unsigned long length);
    virtual uint16_t vendorId();
    virtual uint16_t productId();
    // See NrUsbControlEndpointItf::setAlternateProductId.
    void setAlternateProductId(uint16_t productId);

private:
    NrPlatformObject* fPlatform;
    std::unique_ptr<NrUsbControlEndpointItf> fControl;
};
