// Every reply of the USB-serial bridge that the host reads, from arbitrary
// bytes: the I2C layer's configuration, status and notification replies and
// its bulk data, the user flash and version requests, framed register
// replies, and the docked transmitter's tunnel frames.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CYPRESS_BRIDGE.h"
#include "MACHXO2_I2C.h"
#include "NrCySerialMsgPort.h"
#include "NrCyUsbSerial.h"
#include "NrUsbControlEndpointMsgPort.h"
#include "Z8TX.h"

namespace {

// Shared by the device that FuzzBus lists and the NrUSBINFO given to the ports, so that both name
// the same location.
constexpr uint32_t kLocation = 0x01200000;

// The replies in input order; an exhausted tape reads as a vanished device.
struct Tape {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    bool next(uint8_t& b)
    {
        if (pos >= size)
            return false;
        b = data[pos++];
        return true;
    }
    // A transfer result for a request of length bytes, then its bytes.
    int reply(unsigned char* out, int length)
    {
        uint8_t selector;
        if (!next(selector))
            return -4;
        // The low two bits choose the outcome and the upper six its detail; 0 and 3 deliver the
        // full length. For a request of 8 bytes, selector 0x0D gives 13 >> 2 = 3 bytes, and 0x06
        // returns errors[1], which is -4.
        switch (selector & 3) {
        case 1:
            // The remainder keeps a short reply strictly below the requested length; a zero length
            // must skip the division.
            length = length ? (selector >> 2) % length : 0;
            break;
        case 2: {
            static const int errors[] = {-1, -4, -7, -9};
            return errors[(selector >> 2) & 3];
        }
        default:
            break;
        }
        // When the tape runs out midway, b stays 0 and the reply is padded with zeros at its
        // chosen length. The failure shows only at the next selector.
        for (int i = 0; i < length; ++i) {
            uint8_t b = 0;
            next(b);
            if (out)
                out[i] = b;
        }
        return length;
    }
};
// One tape for all the fakes, so replies are consumed in the order the host asks for them,
// whichever link or endpoint it uses.
Tape gTape;

class FuzzLink : public INrCyUsbLink {
public:
    int control(uint8_t requestType, uint8_t, uint16_t, uint16_t, unsigned char* data, uint16_t length,
                unsigned) override
    {
        if (requestType & 0x80)
            return gTape.reply(data, length);
        // A host-to-device request takes just a selector from the tape: it either fails with an
        // error or counts as sent in full.
        int r = gTape.reply(nullptr, 0);
        return r < 0 ? r : length;
    }
    int bulk(uint8_t endpoint, unsigned char* data, int length, int* transferred, unsigned) override
    {
        // Endpoint addresses with bit 0x80 set are inputs, so 0x82 is filled from the tape, while
        // a write to 0x01 costs one selector and reports its whole length as transferred.
        int r = gTape.reply((endpoint & 0x80) ? data : nullptr, (endpoint & 0x80) ? length : 0);
        *transferred = r < 0 ? 0 : ((endpoint & 0x80) ? r : length);
        return r < 0 ? r : 0;
    }
    int interrupt(uint8_t, unsigned char* data, int length, int* transferred, unsigned) override
    {
        int r = gTape.reply(data, length);
        *transferred = r < 0 ? 0 : r;
        return r < 0 ? r : 0;
    }
    int clearHalt(uint8_t) override { return 0; }
};

class FuzzBus : public INrCyUsbBus {
public:
    int start() override { return 0; }
    void stop() override {}
    int list(std::vector<NrCyUsbDevice>& devices) override
    {
        NrCyUsbDevice d;
        d.vendorId = 0x04B4;
        d.productId = 0x0004;
        d.locationId = kLocation;
        d.numInterfaces = 1;
        d.interfaces[0].interfaceClass = 0xFF;
        d.interfaces[0].interfaceSubClass = 3;
        d.interfaces[0].bulkOut = 0x01;
        d.interfaces[0].bulkIn = 0x82;
        d.interfaces[0].interruptIn = 0x83;
        devices.assign(1, d);
        return 0;
    }
    // Links hold no state of their own, so the device and interface asked for make no difference.
    int open(const NrCyUsbDevice&, uint8_t, INrCyUsbLink** link) override
    {
        *link = new FuzzLink;
        return 0;
    }
};

class FuzzControl : public NrUsbControlEndpointItf {
public:
    int open() override { return 0; }
    int close() override { return 0; }
    int write(void*, unsigned long&) override { return 0; }
    int read(void*, unsigned long&) override { return 0; }
    int ControlRequest(unsigned char, NrUsbControlTransferRequestType, NrUsbControlTransferDirection direction,
                       NrUsbControlTransferRecipient, unsigned short, unsigned short, void* data,
                       unsigned long& length) override
    {
        const bool in = direction == kNrUsbDirectionDeviceToHost;
        int r = gTape.reply(in ? static_cast<unsigned char*>(data) : nullptr, in ? static_cast<int>(length) : 0);
        if (r < 0)
            return kNrUsbControlNoDevice;
        // A read must fill the whole request; a shorter one is reported as a missing device, just
        // like an error from the tape.
        return !in || static_cast<unsigned long>(r) == length ? 0 : kNrUsbControlNoDevice;
    }
    uint16_t vendorId() override { return 0x04B4; }
    uint16_t productId() override { return 0x0004; }
    int initialize(NrPlatformObject*) override { return 0; }
};

NrUsbControlEndpointItf* makeControl(void*)
{
    return new FuzzControl;
}

FuzzBus gBus;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Starts each input at position 0, so a result does not depend on the inputs run before it.
    gTape = Tape{data, size, 0};
    NrCySetUsbBus(&gBus);
    NrUsbControlEndpointItf::setFactory(makeControl, nullptr);

    NrUSBINFO usb;
    usb.vendorId = 0x04B4;
    usb.productId = 0x0004;
    usb.locationId = kLocation;
    NrPlatformObject platform;
    platform.kind = NrPlatformObject::kKindUsb;
    platform.data = &usb;
    {
        // The bridge is given both ports, and the tunnel and chip objects are given the bridge or
        // each other. Destruction runs in reverse order of declaration, so users go before what
        // they use.
        NrCySerialMsgPort serial(&platform, kCySerialMode, nullptr, 0x04B4, 0x0004);
        NrUsbControlEndpointMsgPort control(&platform, kCyApiMode, 0, 0);
        serial.initialize(0x80, 0x82);
        // Results are ignored here and below: an early failure on the tape does not stop the later
        // calls, which then run against whatever state it left.
        serial.open();
        control.open();
        CYPRESS_BRIDGE bridge;
        bridge.initialize(&serial, &control, 0x80, 0x82);

        unsigned char flash[8];
        bridge.ReadUserFlash(flash, sizeof(flash));
        unsigned char version[4];
        bridge.ReadVersion(version);

        const unsigned char command[] = {0x82, 0x20};
        unsigned char reply[8];
        bridge.I2C_Engine(command, reply, 2, 2, true);
        bridge.I2C_Engine(command, reply, 2, 4, false);

        // Zero waits and few polls keep an input from sleeping, and bound how much tape a status
        // that stays busy can use up.
        MACHXO2_I2C::Timing quick;
        quick.statusPolls = 3;
        quick.pollWaitMs = 0;
        quick.settleMs = 0;
        MACHXO2_I2C tx88Cpld;
        tx88Cpld.setTiming(quick);
        tx88Cpld.initialize(0x83, &bridge, 0x80, 0x82);
        DEVICE_STRUCT status = {};
        tx88Cpld.Version_Info(&status);

        Z8TX tunnel;
        NrZ8Times none;
        none.settleMs = 0;
        none.statusPauseMs = 0;
        none.statusPolls = 4;
        tunnel.setTimes(none);
        tunnel.initialize(&bridge, 0x80, 0x82);
        // If this fails before a target is selected, the transfer below still tries Setup_I2C,
        // because 0x80 differs from the initial target 0.
        tunnel.Connect(&status);
        const unsigned char transfer[] = {0x80, 0xE0, 0x00, 0x00, 0x00};
        // Four data bytes and the count byte need five. The transfer succeeds only if that count
        // reads 8, four payload bytes written plus four read.
        unsigned char back[6];
        tunnel.I2C_Engine(transfer, back, 5, 4);
        MACHXO2_I2C docked;
        docked.setTiming(quick);
        // Here the tunnel is the carrier in place of the bridge, so the chip's replies come
        // through both layers' checks.
        docked.initialize(6, &tunnel, 0x80, 0x82);
        docked.Version_Info(&status);
        docked.Program_Verified_Status(&status);
    }
    // The block above has ended, so the ports are destroyed while the fakes are still installed.
    NrUsbControlEndpointItf::setFactory(nullptr, nullptr);
    NrCySetUsbBus(nullptr);
    return 0;
}
