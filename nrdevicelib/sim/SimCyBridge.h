#pragma once

// A simulated USB-serial bridge of a Skylet T3 receiver or TX88 transmitter
// on the simulated bus (vendor 0x04B4, product 0x0004, or 0x00FA in its
// bootloader). It answers the bridge's own vendor requests (user flash,
// version, bootloader entry, flash programming and configuration, checksum,
// reset), keeps its firmware and configuration block, re-enumerates into
// its bootloader at the same location and back, and carries the I2C master's
// requests, bulk data and notifications to the simulated chips on its bus.
// Everything is decoded here from the wire, never with the host's code.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "NrString.h"
#include "NrVariant.h"
#include "SimCyUsbBus.h"
#include "SimUsbDevice.h"

class SimBus;

// A chip on an I2C bus; addressed by the bus, it sees only the data bytes.
class SimI2cTarget {
public:
    virtual ~SimI2cTarget() {}
    // False answers with a NAK. Without a stop a read of the same
    // transaction follows (a repeated start).
    virtual bool i2cWrite(const uint8_t* data, size_t length, bool stop) = 0;
    virtual bool i2cRead(uint8_t* data, size_t length) = 0;
};

// The chips behind one bus, by 7-bit address.
class SimI2cBus {
public:
    void attach(uint8_t addressByte, std::shared_ptr<SimI2cTarget> target);
    void detach(uint8_t addressByte);
    std::shared_ptr<SimI2cTarget> target(uint8_t address7);

private:
    std::mutex fLock;
    std::map<uint8_t, std::shared_ptr<SimI2cTarget>> fTargets; // guarded by fLock
};

class SimMachXO2;

// A simulated MachXO2 seen at one of its address bytes: a write with a stop
// is one transfer, a write without one waits for the read that completes it.
class SimMachXO2Target : public SimI2cTarget {
public:
    SimMachXO2Target(std::shared_ptr<SimMachXO2> chip, uint8_t addressByte) : fChip(chip), fAddress(addressByte) {}
    bool i2cWrite(const uint8_t* data, size_t length, bool stop) override;
    bool i2cRead(uint8_t* data, size_t length) override;

private:
    std::shared_ptr<SimMachXO2> fChip;
    uint8_t fAddress;
    std::mutex fLock;
    std::vector<uint8_t> fPending; // guarded by fLock
};

// Both address bytes of a chip on a bus.
void SimAttachMachXO2(SimI2cBus& bus, std::shared_ptr<SimMachXO2> chip, uint8_t configAddress, uint8_t userAddress);

// The docked transmitter's controller, reached at the receiver's tunnel
// address with lettered frames, forwarding each transfer to a chip on the
// transmitter's own bus. Writes that are no tunnel frame go to the
// passthrough chip (the receiver's design shares the address).
class SimZ8Tunnel : public SimI2cTarget {
public:
    SimZ8Tunnel();
    bool i2cWrite(const uint8_t* data, size_t length, bool stop) override;
    bool i2cRead(uint8_t* data, size_t length) override;

    SimI2cBus& internalBus() { return fInternal; }
    void setPassthrough(std::shared_ptr<SimI2cTarget> target);
    void setDocked(bool docked) { fDocked.store(docked); }
    bool docked() const { return fDocked.load(); }
    void setIdentity(uint8_t identity) { fIdentity.store(identity); }
    // The status reads busy this many times after each frame.
    void setBusyPolls(unsigned polls) { fBusyPolls.store(polls); }
    // The next read-back carries a wrong count byte this many times.
    void corruptCounts(unsigned times) { fCorruptCounts.store(times); }
    unsigned transfers() const { return fTransfers.load(); }
    unsigned setups() const { return fSetups.load(); }

private:
    enum Pending { kNone, kSelectReply, kStatus, kReadBack, kPresence, kPassthrough };
    void transfer(const uint8_t* data, size_t length);

    SimI2cBus fInternal;
    std::mutex fLock;
    std::shared_ptr<SimI2cTarget> fPassthrough; // guarded by fLock
    Pending fPending;                           // guarded by fLock
    uint8_t fSelected;                          // target chosen by the select frame
    uint8_t fCurrent;                           // target set up
    uint8_t fStatus;
    unsigned fBusyLeft;
    std::vector<uint8_t> fReadBack;             // guarded by fLock
    std::atomic<bool> fDocked;
    std::atomic<uint8_t> fIdentity;
    std::atomic<unsigned> fBusyPolls;
    std::atomic<unsigned> fCorruptCounts;
    std::atomic<unsigned> fTransfers;
    std::atomic<unsigned> fSetups;
};

struct SimCyBridgeConfig {
    uint8_t productCode = 6;                     // user-flash byte 5: 6 T3, 0x83 TX88
    uint8_t version[4] = {0x01, 0x05, 0x02, 0x00}; // reply to request 0xB0
    // What the host sees of a bootloader-entry or reset request: the bridge
    // restarts at once (a transfer result: -4 no device, -1 I/O, -9 pipe), or
    // 0 when it answers first.
    int restartResult = -4;
    unsigned downMs = 20;            // time off the bus while it restarts
    bool stayInBootloader = false;   // a reset in the bootloader comes back in the bootloader
    bool neverReturns = false;       // a restart leaves the bus for good
    uint8_t stallRequest = 0;        // this vendor request stalls (0: none)
    uint64_t vanishAfterFlashBytes = 0; // leave the bus once this much was programmed (0: never)
    // The notifications of the next this many writes or reads arrive late:
    // not while the host waits for them, but with the lateNoteRequests-th
    // request to the I2C block after the transfer (an I2C reset does not
    // recall a notification already on its way).
    unsigned lateWriteNotes = 0;
    unsigned lateReadNotes = 0;
    unsigned lateNoteRequests = 1;
    // The next this many bulk transfers move one byte less than asked; that
    // direction then stays busy, waiting for the rest, until it is reset.
    unsigned shortBulks = 0;
};

class SimCyBridge : public SimUsbDevice, public ISimCyBridgeWire {
public:
    static constexpr uint16_t kVendorId = 0x04B4;
    static constexpr uint16_t kNormalProductId = 0x0004;
    static constexpr uint16_t kBootloaderProductId = 0x00FA;
    static constexpr uint32_t kMaxFlash = 1u << 20;

    SimCyBridge(uint32_t locationId, const SimCyBridgeConfig& config = SimCyBridgeConfig(), bool inBootloader = false);
    ~SimCyBridge() override;

    SimCyBridge(const SimCyBridge&) = delete;
    SimCyBridge& operator=(const SimCyBridge&) = delete;

    // Restarts leave and rejoin this bus (without one it only detaches).
    void setBus(SimBus* bus);
    void onAddedToBus(SimBus* bus) override { setBus(bus); }
    void onBusClosing() override;
    SimCyBridgeConfig config();
    void setConfig(const SimCyBridgeConfig& config);
    SimI2cBus& i2c() { return fI2c; }

    // What the bridge holds and saw.
    bool inBootloader() const { return productId() == kBootloaderProductId; }
    std::vector<uint8_t> flash(uint32_t address, uint32_t length);
    std::vector<uint8_t> configBlock();
    std::vector<uint8_t> userFlash();
    void setUserFlash(const std::vector<uint8_t>& bytes);
    // Blocks programmed: address and length, in order.
    std::vector<std::pair<uint32_t, uint32_t>> programmedBlocks();
    unsigned restarts() const { return fRestarts.load(); }
    unsigned configureCount() const { return fConfigures.load(); }
    // Notifications queued on the interrupt endpoint, or still on their way.
    size_t pendingNotes();
    // True once a restart in progress has come back (or left for good).
    bool waitSettled(unsigned ms = 5000);

    NrCyUsbDevice describeBridge() override;
    int bridgeBulk(uint8_t endpoint, unsigned char* data, int length, int* transferred) override;
    int bridgeInterrupt(uint8_t endpoint, unsigned char* data, int length, int* transferred) override;
    int bridgeClearHalt(uint8_t) override { return 0; }

    // Scenario entries of the families "SkyletT3" {"location", "bootloader",
    // "docked", "receiverVersion", "transmitterVersion"} and "SkyletTX88"
    // {"location", "bootloader", "firmwareVersion", "cpldVersion"}; versions
    // as arrays of four numbers (major, minor, build, letter).
    static void registerScenarioFamilies();

protected:
    int answerControlRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                             unsigned char* data, uint16_t length) override;

private:
    struct PendingTransfer {
        bool active = false;
        uint8_t address7 = 0;
        uint16_t length = 0;
        bool stop = false;
    };
    // Leaves the bus now and comes back under productId after the down time.
    void restart(uint16_t productId);
    void leave();
    int answerI2c(uint8_t request, uint16_t value, uint16_t index, unsigned char* data, uint16_t length);
    // With fLock held: a transfer's notification, queued now or held back.
    void notify(std::vector<uint8_t> note, bool write);

    SimI2cBus fI2c;
    std::mutex fLock;
    std::condition_variable fChanged;
    SimCyBridgeConfig fConfig;                 // guarded by fLock
    SimBus* fBus;                              // guarded by fLock
    std::vector<uint8_t> fUserFlash;           // guarded by fLock
    std::vector<uint8_t> fFlash;               // guarded by fLock
    std::vector<uint8_t> fConfigBlock;         // guarded by fLock
    std::vector<std::pair<uint32_t, uint32_t>> fBlocks; // guarded by fLock
    uint64_t fFlashBytes;                      // guarded by fLock
    bool fFlashConfigured;                     // guarded by fLock
    uint8_t fI2cConfig[16];                    // guarded by fLock
    uint8_t fI2cStatus;                        // guarded by fLock
    PendingTransfer fWrite;                    // guarded by fLock
    PendingTransfer fRead;                     // guarded by fLock
    std::deque<std::vector<uint8_t>> fNotes;   // guarded by fLock
    struct LateNote {
        std::vector<uint8_t> note;
        unsigned requestsLeft;
    };
    std::deque<LateNote> fLateNotes;           // guarded by fLock
    bool fBusy[2];                             // guarded by fLock; by mode: 0 read, 1 write
    bool fRestarting;                          // guarded by fLock
    std::thread fRestartThread;                // guarded by fLock
    std::atomic<unsigned> fRestarts;
    std::atomic<unsigned> fConfigures;
};

class SimMachXO2;
struct SimMachXO2Config;

// A whole unit: the bridge with its chips (the bridge's bus keeps them).
struct SimSkyletUnit {
    std::shared_ptr<SimCyBridge> bridge;
    std::shared_ptr<SimMachXO2> cpld;            // behind the bridge
    std::shared_ptr<SimZ8Tunnel> tunnel;         // T3 only
    std::shared_ptr<SimMachXO2> transmitterCpld; // T3 only, behind the tunnel

    // A T3 receiver: its logic device at 0x80 (registers at 0x82, shared
    // with the tunnel), and the docked transmitter's behind the tunnel.
    static SimSkyletUnit T3(uint32_t location, bool docked, const SimMachXO2Config& receiver,
                            const SimMachXO2Config& transmitter, bool inBootloader = false);
    // A TX88: its logic device at 0x80 and 0x82 with framed register replies.
    static SimSkyletUnit TX88(uint32_t location, const SimCyBridgeConfig& bridge, const SimMachXO2Config& cpld,
                              bool inBootloader = false);
};
