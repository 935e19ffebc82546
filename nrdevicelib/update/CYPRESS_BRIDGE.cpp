/*
 * Drives a USB bridge over two ports: I2C transactions go through the serial port, while vendor
 * requests on the control port restart the bridge, read from it and program it. initialize has to
 * supply the ports and allocate the transfer buffers first. Update runs the steps its flags select
 * in a fixed order: bootloader entry, configuration enable, program, configuration block with
 * checksum request, reset. The first step that fails ends it, and nothing already done is rolled
 * back.
 */
#include "CYPRESS_BRIDGE.h"

#include <cstring>

#include "NrCySerialMsgPort.h"
#include "NrThreadPool.h"
#include "NrTrace.h"
#include "NrUsbControlEndpointMsgPort.h"

namespace {
constexpr unsigned char kFrameMarker = 0x5A; // 'Z'

// The transfer layer's results of a bridge that restarted under the request.
bool wentAway(int portResult)
{
    if (portResult == kNrUsbControlOtherError)
        return true;
    if (portResult != kNrUsbControlNoDevice)
        return false;
    // A port that is not open can report no device too, without any transfer having been made, so
    // the last transfer result decides whether the bridge really dropped away.
    int transfer = NrUsbLastTransferResult();
    return transfer == -1 || transfer == -4 || transfer == -9; // I/O, no device, pipe
}
} // namespace

CYPRESS_BRIDGE::CYPRESS_BRIDGE() : fSerialPort(nullptr), fControlPort(nullptr), fAddressA(0), fAddressB(0)
{
}

CYPRESS_BRIDGE::~CYPRESS_BRIDGE() = default;

int CYPRESS_BRIDGE::initialize(NrCySerialMsgPort* serialPort, NrUsbControlEndpointMsgPort* controlPort,
                               unsigned char addressA, unsigned char addressB)
{
    fSerialPort = serialPort;
    fControlPort = controlPort;
    fAddressA = addressA;
    fAddressB = addressB;
    // A later call replaces the ports and addresses but keeps the buffers already allocated.
    if (!fWriteBuffer)
        fWriteBuffer.reset(new unsigned char[kBufferSize]);
    if (!fReadBuffer)
        fReadBuffer.reset(new unsigned char[kBufferSize]);
    return 0;
}

// bytes[0] goes to setup and only the other writeCount - 1 bytes are written, so a writeCount of 3
// sends two. A framed read asks for two bytes more than the caller wants, because the marker may
// come first or second and the data starts right after it. reply is written only on success.
bool CYPRESS_BRIDGE::I2C_Engine(const unsigned char* bytes, unsigned char* reply, unsigned char writeCount,
                                unsigned char readCount, bool framed)
{
    if (!fSerialPort || !fWriteBuffer || !bytes || writeCount < 1 || (readCount && !reply))
        return false;
    bool framing = framed && readCount != 0;
    unsigned toRead = framing ? readCount + 2u : readCount;
    // The count travels as an unsigned char. A framed read can therefore ask for at most 253 bytes
    // (253 + 2 = 255); 254 would make 256 and be cut to 0.
    if (toRead > 255)
        return false;
    // The setup and its transfer as one unit: another thread's setup must
    // not retarget this transfer.
    fSerialPort->lockTransactions();
    bool ok = fSerialPort->setup(bytes[0]) >= 0;
    if (ok) {
        std::memset(fWriteBuffer.get(), 0, kBufferSize);
        std::memset(fReadBuffer.get(), 0, kBufferSize);
        std::memcpy(fWriteBuffer.get(), bytes + 1, writeCount - 1u);
        int r = fSerialPort->WriteRead(fWriteBuffer.get(), fReadBuffer.get(), static_cast<unsigned char>(writeCount - 1),
                                       static_cast<unsigned char>(toRead));
        // Anything but the exact count is a failure; for a call that only writes, the expected
        // result is 0.
        ok = r == static_cast<int>(toRead);
    }
    // Also reached when setup fails, so the lock is released on every path.
    fSerialPort->unlockTransactions();
    if (!ok)
        return false;
    if (!framing) {
        if (readCount)
            std::memcpy(reply, fReadBuffer.get(), readCount);
        return true;
    }
    const unsigned char* data;
    // For a readCount of 4, six bytes were read: with the marker at 0 the data is bytes 1 to 4 and
    // byte 5 is ignored, with the marker at 1 it is bytes 2 to 5.
    if (fReadBuffer[0] == kFrameMarker)
        data = fReadBuffer.get() + 1;
    else if (fReadBuffer[1] == kFrameMarker)
        data = fReadBuffer.get() + 2;
    else
        return false;
    std::memcpy(reply, data, readCount);
    return true;
}

bool CYPRESS_BRIDGE::vendorRequest(unsigned char request, bool in, unsigned short value, unsigned short index,
                                   void* data, unsigned long length)
{
    if (!fControlPort)
        return false;
    return fControlPort->ControlRequest(request, kNrUsbRequestTypeVendor,
                                        in ? kNrUsbDirectionDeviceToHost : kNrUsbDirectionHostToDevice,
                                        kNrUsbRecipientDevice, value, index, data, length)
           >= 0;
}

bool CYPRESS_BRIDGE::restartRequest(unsigned char request, unsigned short value, unsigned short index,
                                    const char* name)
{
    if (!fControlPort)
        return false;
    int r = fControlPort->ControlRequest(request, kNrUsbRequestTypeVendor, kNrUsbDirectionHostToDevice,
                                         kNrUsbRecipientDevice, value, index, nullptr, 0);
    if (r == 0) {
        _NrTrace("CYPRESS_BRIDGE::%s() bootloader-- ControlRequest ok \n", name);
        return true;
    }
    // The bridge may leave the bus before it completes the request, so an error of that kind
    // counts as a restart that took place.
    if (wentAway(r)) {
        _NrTrace("CYPRESS_BRIDGE::%s() bootloader-- ControlRequest() tolerated failure, response %d\n", name, r);
        return true;
    }
    _NrTrace("CYPRESS_BRIDGE::%s() bootloader-- ControlRequest() failed, response %d\n", name, r);
    return false;
}

// True means only that the restart was requested; enterStep confirms it by reopening the port and
// checking the product id.
bool CYPRESS_BRIDGE::EnterBootloader()
{
    return restartRequest(0xBE, 0xA6BC, 0xB9B2, "EnterBootloader");
}

bool CYPRESS_BRIDGE::Reset()
{
    return restartRequest(0xE3, 0xA6BC, 0xADBA, "Reset");
}

bool CYPRESS_BRIDGE::FlashConfig(bool enable)
{
    // The request is the same both ways; the value and index pair tells enable from disable.
    return enable ? vendorRequest(0xE2, false, 0xA6BC, 0xB1B0, nullptr, 0)
                  : vendorRequest(0xE2, false, 0xA6B6, 0xB9B0, nullptr, 0);
}

bool CYPRESS_BRIDGE::ReadUserFlash(unsigned char* buffer, int length)
{
    if (!buffer || length < 0 || length > static_cast<int>(kUserFlashSize))
        return false;
    // The whole area is read whatever length was asked for, and the caller's buffer is touched
    // only once the request has succeeded.
    unsigned char flash[kUserFlashSize] = {};
    if (!vendorRequest(0xE1, true, 0, 0, flash, kUserFlashSize))
        return false;
    std::memcpy(buffer, flash, static_cast<size_t>(length));
    return true;
}

bool CYPRESS_BRIDGE::ReadVersion(unsigned char version[4])
{
    return vendorRequest(0xB0, true, 0, 0, version, 4);
}

bool CYPRESS_BRIDGE::ProgramFlash(const unsigned char* data, uint32_t address, unsigned length)
{
    if (!data || length == 0 || length > kBufferSize)
        return false;
    // The address is split over the two 16-bit fields: 0x00012340 goes out as value 0x0001 and
    // index 0x2340. The cast only fits the data pointer shared with reads; in this direction the
    // bytes are sent.
    return vendorRequest(0xB3, false, static_cast<unsigned short>(address >> 16),
                         static_cast<unsigned short>(address & 0xFFFF), const_cast<unsigned char*>(data), length);
}

bool CYPRESS_BRIDGE::ProgramAppConfig(const unsigned char* block)
{
    if (!block)
        return false;
    // block must hold kConfigBlockSize bytes, which cannot be checked here; Update makes sure of
    // it with its size check.
    return vendorRequest(0xB6, false, 0, 0, const_cast<unsigned char*>(block), kConfigBlockSize);
}

bool CYPRESS_BRIDGE::ValidateChecksum()
{
    return vendorRequest(0xBA, false, 0, 0, nullptr, 0);
}

// Has to match the stepDone calls in Update, or the progress ends short of or beyond its total.
// The configuration flag counts 4: enable, block, checksum, block again. All four flags together
// give 1 + 4 + 1 + 1 = 7.
unsigned CYPRESS_BRIDGE::Flag_Steps(unsigned flags)
{
    unsigned steps = 0;
    if (flags & CYBRIDGE_ENTER_BOOT_FLAG)
        steps += 1;
    if (flags & CYBRIDGE_FLASH_CONFIG_FLAG)
        steps += 4;
    if (flags & CYBRIDGE_PROGRAM_FLAG)
        steps += 1;
    if (flags & CYBRIDGE_RESET_FLAG)
        steps += 1;
    return steps;
}

// Sends nothing to the bridge: it fills in fixed product bytes when given a structure and succeeds
// either way.
bool CYPRESS_BRIDGE::Connect(DEVICE_STRUCT* device)
{
    if (device) {
        device->productInfo[0] = '2';
        device->productInfo[1] = 0x83;
        device->productInfo[2] = 0;
    }
    return true;
}

bool CYPRESS_BRIDGE::enterStep(CyBridgeSafeToProceedCallback safeToProceed, void* safeContext)
{
    if (fControlPort->vendorId() != kVendorId || fControlPort->productId() == kBootloaderProductId)
        return true; // already in the bootloader (or no bridge of ours): straight on
    if (!EnterBootloader())
        return false;
    // The restarted bridge comes back under another product id, so the port must be closed and
    // opened again to find it.
    fControlPort->close();
    // The caller is asked after the restart request, so a refusal ends the update with the port
    // closed.
    if (safeToProceed && !safeToProceed(safeContext))
        return false;
    NrThreadPool::sleep(fTimes.bootloaderSettleMs);
    // Both a failed open and a bridge still in its application cost one pause, so the wait is
    // bounded by the settle time plus reopenTries pauses. Success returns with the port open for
    // the steps that follow.
    for (unsigned i = 0; i < fTimes.reopenTries; ++i) {
        if (fControlPort->open() == 0) {
            if (fControlPort->vendorId() != kVendorId)
                return false;
            if (fControlPort->productId() == kBootloaderProductId)
                return true;
            // Still the application: the restart has not happened yet.
            fControlPort->close();
        }
        NrThreadPool::sleep(fTimes.reopenPauseMs);
    }
    return false;
}

bool CYPRESS_BRIDGE::Update(CyBridgeSafeToProceedCallback safeToProceed, void* safeContext,
                            ChipProgressCallback progress, void* progressContext, unsigned flags,
                            DEVICE_STRUCT* device, MCU_FILE* file, const unsigned char* data, unsigned size)
{
    (void)device;
    // enterStep uses fControlPort without a check of its own and relies on this one.
    if (!file || !data || !fControlPort)
        return false;
    file->size = size;
    file->data = data;
    // The program and its configuration block must both lie in the image;
    // the configuration block is never taken from anywhere else.
    uint64_t needed = static_cast<uint64_t>(file->programLength) + kConfigBlockSize;
    // The sum is made in 64 bits because a programLength near the 32-bit limit would wrap to a
    // small number and pass. An image of exactly program plus block is accepted; bytes beyond that
    // are not used.
    if (needed > size) {
        _NrTrace("CYPRESS_BRIDGE::Update() image of %u bytes too small for a program of %u bytes and its "
                 "configuration block\n",
                 size, file->programLength);
        return false;
    }
    const unsigned char* configBlock = data + file->programLength;
    const unsigned steps = Flag_Steps(flags);
    unsigned step = 0;
    auto stepDone = [&]() {
        ++step;
        ChipMarkStep(true, step, steps);
        if (progress)
            progress(progressContext, static_cast<unsigned char>(step), static_cast<unsigned char>(steps), 0, 0);
    };

    if (flags & CYBRIDGE_ENTER_BOOT_FLAG) {
        _NrTrace("--------------- CYBRIDGE_ENTER_BOOT_FLAG, step %d of %d\n", step + 1, steps);
        if (!enterStep(safeToProceed, safeContext))
            return false;
        stepDone();
    }
    if (flags & CYBRIDGE_FLASH_CONFIG_FLAG) {
        _NrTrace("--------------- CYBRIDGE_FLASH_CONFIG_FLAG, step %d of %d\n", step + 1, steps);
        if (!FlashConfig(true))
            return false;
        stepDone();
    }
    if (flags & CYBRIDGE_PROGRAM_FLAG) {
        _NrTrace("--------------- CYBRIDGE_PROGRAM_FLAG, step %d of %d\n", step + 1, steps);
        uint32_t address = file->programAddress;
        for (uint32_t done = 0; done < file->programLength;) {
            // Cuts the program into pieces ProgramFlash accepts: a length of kBufferSize + 10 goes
            // out as kBufferSize bytes, then 10 at the address kBufferSize higher. A length of 0
            // sends nothing, yet the step still counts.
            unsigned block = file->programLength - done < kBufferSize ? file->programLength - done : kBufferSize;
            if (!ProgramFlash(data + done, address, block))
                return false;
            done += block;
            address += block;
        }
        stepDone();
    }
    // The second part of the same flag, held back until the program is written; it makes up the
    // other three of its four steps.
    if (flags & CYBRIDGE_FLASH_CONFIG_FLAG) {
        _NrTrace("--------------- CYBRIDGE_FLASH_CONFIG_FLAG, step %d of %d\n", step + 1, steps);
        if (!ProgramAppConfig(configBlock))
            return false;
        stepDone();
        _NrTrace("--------------- CYBRIDGE_FLASH_CONFIG_FLAG, step %d of %d\n", step + 1, steps);
        if (!ValidateChecksum())
            return false;
        stepDone();
        if (!ProgramAppConfig(configBlock))
            return false;
        stepDone();
    }
    if (flags & CYBRIDGE_RESET_FLAG) {
        _NrTrace("--------------- CYBRIDGE_RESET_FLAG, step %d of %d\n", step + 1, steps);
        // Success means the reset was requested; the port is not reopened here, so a caller that
        // goes on using the bridge has to do that.
        if (!Reset())
            return false;
        stepDone();
    }
    return true;
}
