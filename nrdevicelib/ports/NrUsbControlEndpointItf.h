#pragma once

// USB control requests on endpoint 0, behind a small interface so that the
// ports and engines run the same over libusb and over the simulated bus.

#include <cstdint>

#include "NrMsgPort.h"

enum NrUsbControlTransferRequestType : int32_t {
    kNrUsbRequestTypeStandard = 0,
    kNrUsbRequestTypeClass = 1,
    kNrUsbRequestTypeVendor = 2,
};

enum NrUsbControlTransferDirection : int32_t {
    kNrUsbDirectionHostToDevice = 0,
    kNrUsbDirectionDeviceToHost = 1,
};

enum NrUsbControlTransferRecipient : int32_t {
    kNrUsbRecipientDevice = 0,
    kNrUsbRecipientInterface = 1,
    kNrUsbRecipientEndpoint = 2,
    kNrUsbRecipientOther = 3,
};

// Bits of the setup packet's request-type byte; values outside the
// enumerations give 0.
uint8_t TranslateTransferType(NrUsbControlTransferRequestType type);
uint8_t TranslateTransferDirection(NrUsbControlTransferDirection direction);
uint8_t TranslateTransferRecipient(NrUsbControlTransferRecipient recipient);

// Result codes of the control path.
enum {
    kNrUsbControlNoDevice = -9108,   // no handle, device gone, transfer failed
    kNrUsbControlOtherError = -9118, // the transfer layer's catch-all error
};

class NrUsbControlEndpointItf {
public:
    virtual ~NrUsbControlEndpointItf() {}
    virtual int open() = 0;
    virtual int close() = 0;
    virtual int write(void* buffer, unsigned long& length) = 0;
    virtual int read(void* buffer, unsigned long& length) = 0;
    virtual int ControlRequest(unsigned char request, NrUsbControlTransferRequestType type,
                               NrUsbControlTransferDirection direction, NrUsbControlTransferRecipient recipient,
                               unsigned short value, unsigned short index, void* data, unsigned long& length) = 0;
    virtual uint16_t vendorId() = 0;
    virtual uint16_t productId() = 0;
    virtual int initialize(NrPlatformObject* platform) = 0;

    // A bridge that restarts into its bootloader comes back under another
    // product id at the same location: open accepts this one as well, and
    // productId then tells which of the two was opened. 0 for none.
    void setAlternateProductId(uint16_t productId) { fAlternateProductId = productId; }

    // A new interface for a port: the simulated bus's while it is installed,
    // else the platform's (libusb). Owned by the caller.
    typedef NrUsbControlEndpointItf* (*Factory)(void* context);
    static NrUsbControlEndpointItf* create();
    // Null restores the platform's interface.
    static void setFactory(Factory factory, void* context);

protected:
    uint16_t fAlternateProductId = 0;
};

// The transfer layer's own result of this thread's last control request
// (0 when it succeeded or never reached the transfer layer), so that a caller
// can tell a device that went away from other failures that share -9108.
int NrUsbLastTransferResult();
void NrUsbSetLastTransferResult(int result);

// The platform's interface, defined in the linux/ half.
NrUsbControlEndpointItf* NrCreatePlatformUsbControlEndpointItf();
