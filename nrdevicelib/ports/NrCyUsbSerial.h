#pragma once

// Our own layer for the USB-serial bridge chip of the Skylet T3 receiver and
// the TX88 transmitter: the nine calls the I2C port makes (library set-up,
// listing, open and close, I2C master configuration, I2C write and read),
// over a small USB interface that libusb and the simulated bus implement.

#include <cstdint>
#include <vector>

// Results of the nine calls; 0 is success.
enum NrCyReturn : int32_t {
    kNrCySuccess = 0,
    kNrCyAccessDenied = 1,
    kNrCyDriverInitFailed = 2,
    kNrCyDeviceInfoFetchFailed = 3,
    kNrCyDriverOpenFailed = 4,
    kNrCyInvalidParameter = 5,
    kNrCyRequestFailed = 6,
    kNrCyDeviceNotFound = 10,
    kNrCyIoTimeout = 11,
    kNrCyPipeHalted = 12,
    kNrCyInvalidHandle = 14,
    kNrCyI2cDeviceBusy = 16,
    kNrCyI2cNakError = 17,
    kNrCyI2cArbitrationError = 18,
    kNrCyI2cBusError = 19,
    kNrCyI2cBusBusy = 20,
    kNrCyI2cStopBitSet = 21,
};

struct NrCyI2cConfig {
    uint32_t frequency = 0;   // Hz, 1000 to 400000
    uint8_t slaveAddress = 0; // the bridge's own address in slave mode
    bool isMaster = false;
    bool isClockStretch = false;
};

struct NrCyI2cDataConfig {
    uint8_t slaveAddress = 0; // 7-bit target address
    bool isStopBit = false;
    bool isNakBit = false; // reads only: NAK the last byte
};

struct NrCyDataBuffer {
    unsigned char* buffer = nullptr;
    uint32_t length = 0;
    uint32_t transferCount = 0;
};

constexpr unsigned kNrCyMaxInterfaces = 5;

// One listed bridge. The location names the USB port, so that a caller can
// open the one bridge it means.
struct NrCyDeviceInfo {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint32_t locationId = 0;
    uint8_t numInterfaces = 0;
    uint8_t interfaceClass[kNrCyMaxInterfaces] = {};
    uint8_t interfaceSubClass[kNrCyMaxInterfaces] = {};
};

struct NrCyBridge;
typedef NrCyBridge* NrCyHandle;

// Counted: the first call sets the layer up, and only the last exit tears it
// down, so one port never pulls the layer from under another.
int NrCyLibraryInit();
int NrCyLibraryExit();
// Lists the bridges with this identity, at most maxCount. A device number
// names one vendor, product and location for the whole run, never an index
// that a later listing could give to another bridge.
int NrCyGetDeviceInfoVidPid(uint16_t vendorId, uint16_t productId, uint8_t* deviceNumbers, NrCyDeviceInfo* infos,
                            uint8_t* count, uint8_t maxCount);
int NrCyOpen(uint8_t deviceNumber, uint8_t interfaceNumber, NrCyHandle* handle);
int NrCyClose(NrCyHandle handle);
int NrCyGetI2cConfig(NrCyHandle handle, NrCyI2cConfig* config);
int NrCySetI2cConfig(NrCyHandle handle, const NrCyI2cConfig* config);
int NrCyI2cWrite(NrCyHandle handle, const NrCyI2cDataConfig* config, NrCyDataBuffer* data, unsigned timeoutMs);
int NrCyI2cRead(NrCyHandle handle, const NrCyI2cDataConfig* config, NrCyDataBuffer* data, unsigned timeoutMs);

// Waits of the layer that are not the caller's (configuration, status and
// reset requests); tests pass short ones.
void NrCySetControlTimeout(unsigned ms);

// ---------------------------------------------------------------- USB underneath

// Transfer results in libusb's numbering.
enum {
    kNrCyUsbIo = -1,
    kNrCyUsbAccess = -3,
    kNrCyUsbNoDevice = -4,
    kNrCyUsbTimeout = -7,
    kNrCyUsbPipe = -9,
};

struct NrCyUsbInterface {
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t bulkOut = 0;     // endpoint addresses, 0 for none
    uint8_t bulkIn = 0;
    uint8_t interruptIn = 0;
};

struct NrCyUsbDevice {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint32_t locationId = 0;
    uint8_t numInterfaces = 0;
    NrCyUsbInterface interfaces[kNrCyMaxInterfaces];
};

// One opened device with one claimed interface; deleting it releases both.
class INrCyUsbLink {
public:
    virtual ~INrCyUsbLink() {}
    // Bytes moved or a negative transfer result.
    virtual int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, unsigned char* data,
                        uint16_t length, unsigned timeoutMs) = 0;
    // 0 or a negative transfer result; transferred is set either way.
    virtual int bulk(uint8_t endpoint, unsigned char* data, int length, int* transferred, unsigned timeoutMs) = 0;
    virtual int interrupt(uint8_t endpoint, unsigned char* data, int length, int* transferred,
                          unsigned timeoutMs) = 0;
    virtual int clearHalt(uint8_t endpoint) = 0;
};

class INrCyUsbBus {
public:
    virtual ~INrCyUsbBus() {}
    virtual int start() = 0; // 0 or a negative transfer result
    virtual void stop() = 0;
    virtual int list(std::vector<NrCyUsbDevice>& devices) = 0;
    // The device with this vendor, product and location; 0 with a new link,
    // or a negative transfer result.
    virtual int open(const NrCyUsbDevice& device, uint8_t interfaceNumber, INrCyUsbLink** link) = 0;
};

// The bus that the layer uses from its next call on: the simulated bus's
// while one is installed (null restores libusb's). Not owned.
void NrCySetUsbBus(INrCyUsbBus* bus);
// libusb's bus, defined in the linux/ half.
INrCyUsbBus* NrCyPlatformUsbBus();
