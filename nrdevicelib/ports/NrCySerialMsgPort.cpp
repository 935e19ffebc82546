/*
 * Opens the bridge that sits at this port's USB location and runs I2C transactions through it. A
 * caller runs initialize, open and setup in that order, then WriteRead as often as it needs; setup
 * leaves the target address in fDataConfig, which WriteRead reuses. Open and close run under
 * fPortLock and take fI2cLock inside it just to change the handle and the target, so they post
 * their notifications after letting go of fI2cLock.
 */
#include "NrCySerialMsgPort.h"

#include <cstring>
#include <mutex>

#include "NrTrace.h"

namespace {
typedef std::lock_guard<NrMutex> Hold;
} // namespace

NrCySerialMsgPort::NrCySerialMsgPort(NrPlatformObject* platform, ePortMode mode, DEVICE_STRUCT* device,
                                     unsigned short vendorId, unsigned short productId)
    : NrMsgPort(mode, 0, 0, 0), fPlatform(platform), fDevice(device), fVendorId(vendorId), fProductId(productId),
      fHandle(nullptr), fBridgeCount(0), fAddressA(0), fAddressB(0), fCurrentTarget(0), fConfigureCount(0),
      fLibraryInitialised(false)
{
    std::memset(fDeviceNumbers, 0, sizeof(fDeviceNumbers));
}

NrCySerialMsgPort::~NrCySerialMsgPort()
{
    // The handle has to be closed while the layer is still up, so close comes before the matching
    // library exit.
    close();
    if (fLibraryInitialised)
        NrCyLibraryExit();
}

uint32_t NrCySerialMsgPort::location() const
{
    NrUSBINFO* info = fPlatform ? fPlatform->usbInfo() : nullptr;
    // Without USB information the location is 0, and FindDeviceAtSCB0 then matches just a bridge
    // listed at location 0.
    return info ? info->locationId : 0;
}

int NrCySerialMsgPort::initialize(unsigned char addressA, unsigned char addressB)
{
    fAddressA = addressA;
    fAddressB = addressB;
    fBridgeCount = 0;
    std::memset(fDeviceNumbers, 0, sizeof(fDeviceNumbers));
    {
        Hold i2c(fI2cLock);
        fConfig = NrCyI2cConfig();
        fData = NrCyDataBuffer();
        fDataConfig = NrCyI2cDataConfig();
    }
    // Once per port: the layer counts its users.
    if (fLibraryInitialised)
        return 0;
    if (NrCyLibraryInit() != kNrCySuccess)
        return -1;
    // Stays false on failure, which makes open return kNoBridge and lets a later initialize try
    // again.
    fLibraryInitialised = true;
    return 0;
}

unsigned char NrCySerialMsgPort::FindDeviceAtSCB0(unsigned short vendorId, unsigned short productId)
{
    fBridgeCount = 0;
    if (NrCyGetDeviceInfoVidPid(vendorId, productId, fDeviceNumbers, fInfos, &fBridgeCount, kMaxBridges)
        != kNrCySuccess)
        return 255;
    // The bridge of this device, never merely the last one listed: with two
    // units attached the other one must not be flashed.
    for (unsigned i = 0; i < fBridgeCount; ++i)
        if (fInfos[i].locationId == location())
            return fDeviceNumbers[i];
    return 255;
}

int NrCySerialMsgPort::open()
{
    Hold port(fPortLock);
    if (fOpen)
        return 2;
    {
        Hold i2c(fI2cLock);
        fCurrentTarget = 0;
    }
    fBridgeCount = 0;
    postNotification(kPortWillOpen, NrVariant());
    unsigned char number = fLibraryInitialised ? FindDeviceAtSCB0(kBridgeVendorId, kBridgeProductId) : 255;
    NrCyHandle handle = nullptr;
    // No matching bridge, a failed open and a null handle all end as kNoBridge, with fHandle still
    // null and fOpen still false.
    if (number == 255 || NrCyOpen(number, 0, &handle) != kNrCySuccess || !handle)
        return kNoBridge;
    {
        Hold i2c(fI2cLock);
        fHandle = handle;
    }
    postNotification(kPortDidOpen, NrVariant());
    fOpen = true;
    return 0;
}

int NrCySerialMsgPort::close()
{
    Hold port(fPortLock);
    _NrTrace("NrCySerialMsgPort::close()\n");
    if (fOpen) {
        postNotification(kPortWillClose, NrVariant());
        {
            // Waits for a transaction of another thread to end first.
            Hold i2c(fI2cLock);
            if (fHandle)
                NrCyClose(fHandle);
            fHandle = nullptr;
            fCurrentTarget = 0;
        }
        fOpen = false;
        postNotification(kPortDidClose, NrVariant());
    }
    return 0;
}

int NrCySerialMsgPort::setup(unsigned char address)
{
    Hold i2c(fI2cLock);
    if (!fHandle)
        return kNoBridge;
    // A second setup for the same address sends nothing to the bridge. Open and close put
    // fCurrentTarget back to 0, so a new handle is configured again for its first nonzero address.
    if (address == fCurrentTarget)
        return 0;
    fDataConfig.isStopBit = true;
    // Addresses arrive in 8-bit form with the read/write bit lowest: 0xA0 becomes the 7-bit target
    // 0x50.
    fDataConfig.slaveAddress = static_cast<uint8_t>(address >> 1);
    if (NrCyGetI2cConfig(fHandle, &fConfig) != kNrCySuccess)
        return kNoBridge;
    fConfig.frequency = 100000;
    fConfig.slaveAddress = 0x60;
    fConfig.isMaster = true;
    fConfig.isClockStretch = false;
    if (NrCySetI2cConfig(fHandle, &fConfig) != kNrCySuccess)
        return kNoBridge;
    ++fConfigureCount;
    fCurrentTarget = address;
    return 0;
}

int NrCySerialMsgPort::WriteRead(const unsigned char* writeBytes, unsigned char* readBytes, unsigned char writeLength,
                                 unsigned char readLength)
{
    Hold i2c(fI2cLock);
    if (!fHandle || !writeBytes || (readLength && !readBytes))
        return -1;
    // With a read to follow, the write ends without a stop, so the read continues the same
    // transaction: writeLength 2 and readLength 4 give a write without stop, a read with stop and
    // the result 4. A write alone ends with a stop and returns 0.
    fDataConfig.isStopBit = readLength == 0;
    fDataConfig.isNakBit = false;
    fData.buffer = const_cast<unsigned char*>(writeBytes); // a write only reads the buffer
    fData.length = writeLength;
    fData.transferCount = 0;
    int r = NrCyI2cWrite(fHandle, &fDataConfig, &fData, kTransferTimeoutMs);
    if (r == kNrCySuccess && readLength) {
        fData.buffer = readBytes;
        fData.length = readLength;
        fData.transferCount = 0;
        fDataConfig.isStopBit = true;
        fDataConfig.isNakBit = false;
        r = NrCyI2cRead(fHandle, &fDataConfig, &fData, kTransferTimeoutMs);
    }
    // The caller's buffers are borrowed for this call, so their pointers are not kept past it.
    fData = NrCyDataBuffer();
    return r == kNrCySuccess ? readLength : -1;
}
