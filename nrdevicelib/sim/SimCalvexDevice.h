#pragma once

// A simulated Calvex or Embrix unit (products 0x5061 to 0x5066) on the
// simulated bus. It answers the status request (vendor request 1, four
// bytes of firmware version, little-endian) and carries the device update
// protocol over vendor request 0x68: what the host writes goes to the
// update-protocol server behind it, and an IN request of any length is
// served from the server's reply bytes. The wire is decoded here from the
// setup packets, never with the host's code.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "IOStream.h"
#include "NrString.h"
#include "NrVariant.h"
#include "SimUpdateServer.h"
#include "SimUsbDevice.h"

class SimBus;

struct SimCalvexConfig {
    uint32_t firmwareVersion = 0x01021200;
    // How long an IN request of the stream waits for the server's reply
    // before it is answered with what there is (maybe nothing).
    unsigned replyWaitMs = 1000;
    // Leave the bus once this many stream bytes came in (0: never); the
    // transfer that crosses the mark fails as from a vanished device.
    uint64_t dropAfterBytes = 0;
    // Requests that stall (a USB pipe error).
    bool stallStream = false;
    bool stallStatus = false;
};

class SimCalvexDevice : public SimUsbDevice {
public:
    static constexpr uint16_t kVendorId = 0x0E41;
    static constexpr uint8_t kStatusRequest = 0x01;
    static constexpr uint8_t kStreamRequest = 0x68;
    static constexpr uint8_t kVendorIn = 0xC0;
    static constexpr uint8_t kVendorOut = 0x40;
    static constexpr int kPipeError = -9;
    static constexpr int kNoDevice = -4;

    // The device's images are those of the server: one 2-byte-word image
    // (index 0) unless the test adds others before the first update.
    SimCalvexDevice(uint16_t productId, uint32_t locationId, const SimCalvexConfig& config = SimCalvexConfig(),
                    uint16_t vendorId = kVendorId);
    ~SimCalvexDevice() override;

    SimCalvexDevice(const SimCalvexDevice&) = delete;
    SimCalvexDevice& operator=(const SimCalvexDevice&) = delete;

    // Before the first stream request only.
    SimUpdateServer& updateServer() { return fServer; }

    SimCalvexConfig config();
    void setConfig(const SimCalvexConfig& config);
    // A drop-off unplugs the device from this bus (else it only detaches):
    // the bus it joins, unless told otherwise.
    void setBus(SimBus* bus);
    void onAddedToBus(SimBus* bus) override { setBus(bus); }
    void onBusClosing() override { setBus(nullptr); }

    // What the device holds and saw.
    std::vector<unsigned char> flash(size_t image = 0) const { return fServer.image(image).flash; }
    uint64_t streamRequests() const { return fStreamRequests.load(); }
    uint64_t statusRequests() const { return fStatusRequests.load(); }
    uint64_t bytesIn() const;
    uint64_t bytesOut() const;
    bool dropped() const { return fDropped.load(); }

    // The family's scenario entries: {"family": "Calvex", "productId" or
    // "model", "location", "vendorId", "firmwareVersion", "stall",
    // "refuse", "checksumFailure", "dropAfterBytes"}.
    static std::shared_ptr<SimUsbDevice> fromScenario(const NrVariant& entry, NrString* error);
    static void registerScenarioFamily();

protected:
    int answerControlRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                             unsigned char* data, uint16_t length) override;

private:
    // The device's end of the stream, read and written by the server thread.
    struct End {
        IOStream stream; // first member: the operations find the End from it
        SimCalvexDevice* self;
    };
    static int opRead(IOStream* s, void* buffer, unsigned int length);
    static int opWrite(IOStream* s, const void* buffer, unsigned int length);
    static int opSeek(IOStream*, int, int) { return -3; }
    static int opFlush(IOStream*, bool) { return 0; }
    static const IOStreamOperations kOps;

    int serverRead(void* buffer, unsigned int length);
    int serverWrite(const void* buffer, unsigned int length);
    int hostWrite(const unsigned char* data, uint16_t length);
    int hostRead(unsigned char* data, uint16_t length);
    void drop();

    SimUpdateServer fServer;
    End fEnd;
    std::thread fServerThread;

    mutable std::mutex fLock;
    std::condition_variable fChanged;
    SimCalvexConfig fConfig;             // guarded by fLock
    SimBus* fBus;                        // guarded by fLock; outlives the device's time on it
    std::vector<unsigned char> fToDevice; // guarded by fLock, read from fToDevicePos
    size_t fToDevicePos;
    std::vector<unsigned char> fToHost;  // guarded by fLock, read from fToHostPos
    size_t fToHostPos;
    uint64_t fBytesIn;                   // guarded by fLock
    uint64_t fBytesOut;                  // guarded by fLock
    bool fServerStarted;                 // guarded by fLock
    bool fServerEnded;                   // guarded by fLock
    bool fClosed;                        // guarded by fLock
    // Bytes the blocked server waits for; 0 while it is not blocked.
    size_t fServerWants;                 // guarded by fLock

    std::atomic<uint64_t> fStreamRequests;
    std::atomic<uint64_t> fStatusRequests;
    std::atomic<bool> fDropped;
};
