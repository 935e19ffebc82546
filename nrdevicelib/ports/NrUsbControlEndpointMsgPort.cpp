/*
 * Connects the message-port interface to one control endpoint object, which the constructor
 * creates and initializes and the port owns. Open and close change state under fPortLock and
 * announce their steps, while control requests go straight to the endpoint object.
 */
#include "NrUsbControlEndpointMsgPort.h"

#include "NrTrace.h"

NrUsbControlEndpointMsgPort::NrUsbControlEndpointMsgPort(NrPlatformObject* platform, ePortMode mode,
                                                         int heartbeatTimeout, int heartbeatInterval)
    : NrMsgPort(mode, 0, heartbeatTimeout, heartbeatInterval), fPlatform(platform)
{
    // A virtual call in a constructor runs this class's version, not a subclass's. If no interface
    // could be made, open reports it later.
    initializeForPlatform();
}

NrUsbControlEndpointMsgPort::~NrUsbControlEndpointMsgPort()
{
    close();
    fControl.reset();
}

int NrUsbControlEndpointMsgPort::initializeForPlatform()
{
    fControl.reset(NrUsbControlEndpointItf::create());
    if (!fControl)
        return kNrUsbControlNoDevice;
    return fControl->initialize(fPlatform);
}

int NrUsbControlEndpointMsgPort::open()
{
    fPortLock.lock();
    if (fOpen) {
        fPortLock.unlock();
        // Already open has its own result, 2, and posts nothing.
        return 2;
    }
    // Posted before the attempt, so a failed open leaves a kPortWillOpen with no kPortDidOpen
    // after it.
    postNotification(kPortWillOpen, NrVariant());
    if (!fControl || fControl->open() != 0) {
        fPortLock.unlock();
        return kNrUsbControlNoDevice;
    }
    postNotification(kPortDidOpen, NrVariant());
    fOpen = true;
    fPortLock.unlock();
    return 0;
}

int NrUsbControlEndpointMsgPort::close()
{
    fPortLock.lock();
    _NrTrace("NrUsbControlEndpointMsgPort::close()\n");
    if (fOpen) {
        postNotification(kPortWillClose, NrVariant());
        if (fControl)
            fControl->close();
        fOpen = false;
        postNotification(kPortDidClose, NrVariant());
    }
    fPortLock.unlock();
    return 0;
}

int NrUsbControlEndpointMsgPort::ControlRequest(unsigned char request, NrUsbControlTransferRequestType type,
                                                NrUsbControlTransferDirection direction,
                                                NrUsbControlTransferRecipient recipient, unsigned short value,
                                                unsigned short index, void* data, unsigned long length)
{
    // Cleared first, so that a return without an interface does not leave an earlier request's
    // result behind. length is this method's own copy: a count written back by the interface does
    // not reach the caller.
    NrUsbSetLastTransferResult(0);
    if (!fControl)
        return kNrUsbControlNoDevice;
    return fControl->ControlRequest(request, type, direction, recipient, value, index, data, length);
}

uint16_t NrUsbControlEndpointMsgPort::vendorId()
{
    return fControl ? fControl->vendorId() : 0;
}

uint16_t NrUsbControlEndpointMsgPort::productId()
{
    return fControl ? fControl->productId() : 0;
}

void NrUsbControlEndpointMsgPort::setAlternateProductId(uint16_t productId)
{
    if (fControl)
        fControl->setAlternateProductId(productId);
}
