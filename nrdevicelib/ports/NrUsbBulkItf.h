#pragma once

// The USB calls of a bulk-endpoint unit (libusb 1.0's asynchronous bulk
// transfers and what it takes to open the device), behind one small
// interface so that the channel and the device run the same over libusb
// and over the simulated bus. Names and results follow libusb's.

#include <cstdint>

#include "NrArray.h"

struct NrUsbBulkContext; // one per connection, the backend's
struct NrUsbBulkDevice;  // a device of the bus, reference-counted by the backend
struct NrUsbBulkHandle;  // an open device

// libusb's error codes, as the backends return them.
enum {
    kNrUsbSuccess = 0,
    kNrUsbErrorIo = -1,
    kNrUsbErrorInvalidParam = -2,
    kNrUsbErrorAccess = -3,
    kNrUsbErrorNoDevice = -4,
    kNrUsbErrorNotFound = -5,
    kNrUsbErrorBusy = -6,
    kNrUsbErrorTimeout = -7,
    kNrUsbErrorOverflow = -8,
    kNrUsbErrorNoMem = -11,
    kNrUsbErrorOther = -99,
};

// libusb's transfer completion statuses.
enum NrUsbTransferStatus : int32_t {
    kNrUsbTransferCompleted = 0,
    kNrUsbTransferError = 1,
    kNrUsbTransferTimedOut = 2,
    kNrUsbTransferCancelled = 3,
    kNrUsbTransferStall = 4,
    kNrUsbTransferNoDevice = 5,
    kNrUsbTransferOverflow = 6,
};

struct NrUsbTransfer;
typedef void (*NrUsbTransferCallback)(NrUsbTransfer* transfer);

// One bulk transfer, as libusb's record: filled by the caller before
// submission, status and actual length by the backend before the callback.
struct NrUsbTransfer {
    NrUsbBulkHandle* handle = nullptr;
    uint8_t endpoint = 0;
    unsigned int timeout = 0; // ms, 0 for none
    unsigned char* buffer = nullptr;
    int length = 0;
    void* userData = nullptr;
    NrUsbTransferCallback callback = nullptr;
    int32_t status = kNrUsbTransferCompleted;
    int actualLength = 0;
    void* backend = nullptr; // the backend's own record
};

struct NrUsbBulkDeviceInfo {
    uint8_t descriptor[18] = {}; // the device descriptor as read
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t deviceClass = 0;
    uint8_t configurations = 0;
    uint32_t locationId = 0; // NrUsbLocation's form
};

struct NrUsbEndpointInfo {
    uint8_t address = 0;
    uint8_t attributes = 0; // bits 0-1: 2 for bulk
    uint16_t maxPacketSize = 0;
};

struct NrUsbInterfaceInfo {
    uint8_t interfaces = 0;        // of configuration 0
    uint8_t alternateSettings = 0; // of interface 0
    uint8_t interfaceNumber = 0;
    NrArray<NrUsbEndpointInfo> endpoints{4, 4}; // interface 0, alternate setting 0
};

class NrUsbBulkItf {
public:
    virtual ~NrUsbBulkItf() {}

    virtual int init(NrUsbBulkContext** context) = 0;
    virtual void exit(NrUsbBulkContext* context) = 0;
    // Every device present, each with a reference the caller drops.
    virtual int getDeviceList(NrUsbBulkContext* context, NrArray<NrUsbBulkDevice*>& devices) = 0;
    virtual void refDevice(NrUsbBulkDevice* device) = 0;
    virtual void unrefDevice(NrUsbBulkDevice* device) = 0;
    virtual int getDeviceInfo(NrUsbBulkDevice* device, NrUsbBulkDeviceInfo& info) = 0;
    virtual int getInterfaceInfo(NrUsbBulkDevice* device, NrUsbInterfaceInfo& info) = 0;
    virtual int open(NrUsbBulkDevice* device, NrUsbBulkHandle** handle) = 0;
    virtual void close(NrUsbBulkHandle* handle) = 0;
    virtual int claimInterface(NrUsbBulkHandle* handle, int interfaceNumber) = 0;
    virtual int releaseInterface(NrUsbBulkHandle* handle, int interfaceNumber) = 0;

    virtual NrUsbTransfer* allocTransfer() = 0;
    // Only for a transfer that is not submitted (its callback has run).
    virtual void freeTransfer(NrUsbTransfer* transfer) = 0;
    virtual int submitTransfer(NrUsbTransfer* transfer) = 0;
    virtual int cancelTransfer(NrUsbTransfer* transfer) = 0;
    // Runs the completions due on the calling thread, waiting up to ms.
    virtual int handleEventsTimeout(NrUsbBulkContext* context, unsigned int ms) = 0;
    // Any thread: a handleEventsTimeout running on the context returns now.
    virtual void interruptEvents(NrUsbBulkContext* context) { (void)context; }

    // The interface of new connections: the installed one (the simulated
    // bus's) or the platform's. Never null; the platform's lives for the
    // process, an installed one until it is removed.
    static NrUsbBulkItf* instance();
    // Null restores the platform's.
    static void install(NrUsbBulkItf* itf);
    // Restores the platform's only while itf is the installed one, so that
    // an interface going away never removes another one installed since.
    static void remove(NrUsbBulkItf* itf);
};

// The platform's interface, defined in the linux/ half.
NrUsbBulkItf* NrPlatformUsbBulkItf();
