#pragma once

// A simulated Skylet T5 or T6 receiver (products 0x5749, 0x5750) on the
// simulated bus: a HID device whose 64-byte output reports carry the PSoC
// bootloader's packets, the I2C tunnel to its logic device and the
// enter-bootloader request. Packets are decoded here, never with the
// host's code: start and end bytes, lengths and the packet checksum of the
// bootloader's kind are checked, rows are kept per flash array, and the
// metadata is read from the flash row where the application keeps it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "NrString.h"
#include "NrVariant.h"
#include "SimHidDevice.h"
#include "SimMachXO2.h"

class SimBus;

struct SimSkyletRxConfig {
    // The bootloader's packet checksum: 0 sum, 1 CRC.
    uint8_t checksumKind = 0;
    uint32_t siliconId = 0x2E123069;
    uint8_t siliconRevision = 0;
    uint32_t bootloaderVersion = 0x010203; // top byte 1: supported
    uint16_t firstRow[4] = {0x20, 0, 0, 0};
    uint16_t lastRow[4] = {255, 255, 255, 255};
    unsigned maxRowBytes = 288;
    // The metadata the flash holds at the start (in row 255 of array 3).
    uint16_t appVersionWord = 0x8BE1;        // 2.05.3a
    uint16_t bootloaderVersionWord = 0x8420; // 2.02
    uint16_t productWord = 0x5749;
    char tag[4] = {'U', 'S', 'B', 0};
    uint32_t customWord = 0;
    // The application refuses Get Metadata (status 4) until the bootloader
    // has been entered.
    bool metadataNeedsBootloader = false;
    // The enter-bootloader report and Exit Bootloader make the receiver
    // re-enumerate (leave the bus and come back after reenumerateMs).
    bool reenumerateOnEnter = false;
    bool reenumerateOnExit = false;
    unsigned reenumerateMs = 20;
    SimMachXO2Config cpld;
};

class SimSkyletReceiver : public SimHidDevice {
public:
    static constexpr uint16_t kVendorId = 0x0E41;
    static constexpr uint8_t kMetadataArray = 3;
    static constexpr uint16_t kMetadataRow = 255;
    static constexpr unsigned kMetadataOffset = 192; // of the 56 bytes in that row
    static constexpr unsigned kRowBytes = 256;

    SimSkyletReceiver(uint16_t productId, uint32_t locationId, const SimSkyletRxConfig& config = SimSkyletRxConfig());
    ~SimSkyletReceiver() override;

    SimSkyletReceiver(const SimSkyletReceiver&) = delete;
    SimSkyletReceiver& operator=(const SimSkyletReceiver&) = delete;

    // Needed for drop-offs and re-enumeration (else they only hang up):
    // the bus it joins, unless told otherwise.
    void setBus(SimBus* bus);
    void onAddedToBus(SimBus* bus) override { setBus(bus); }
    void onBusClosing() override;
    SimMachXO2& cpld() { return fCpld; }

    // Misbehaviour; counts are 1-based and of this kind of event.
    void dropAfterReports(uint64_t n, int returnAfterMs = -1); // leave the bus; -1: stay away
    void failPacketChecksumAtRow(unsigned k);   // the k-th Program Row is answered with status 8
    void corruptRowAt(unsigned k);              // the k-th programmed row is stored with a flipped byte
    void corruptReplyAt(unsigned k);            // the k-th bootloader reply has a wrong checksum
    void scriptStatuses(const std::vector<uint8_t>& statuses); // the next replies' status bytes
    void setSilent(bool silent);                // no replies at all
    // Waits until a re-plug scheduled by a drop or re-enumeration is done.
    bool waitBack(unsigned ms = 5000);

    // What the receiver holds and saw.
    std::vector<uint8_t> row(uint8_t arrayId, uint16_t rowNumber) const;
    size_t rowsHeld() const;
    unsigned rowsProgrammed() const;
    std::vector<uint8_t> metadata() const;
    bool inBootloader() const;
    unsigned commandCount(uint8_t command) const;
    unsigned tunnelTransfers() const;
    unsigned enterReports() const;
    bool away() const;
    // Every output report received, in order (the first 64 bytes).
    std::vector<std::vector<uint8_t>> reports() const;

    // {"family": "SkyletRx", "model": "T5"/"T6" or "productId", "location",
    //  "appVersion" (16-bit word), "bootloaderVersion" (word), "checksum":
    //  "sum"/"crc", "needsUpdate" (the logic device holds no design),
    //  "logicVersion" and "logicVersionAfterUpdate" ("major.minor.build[letter]"),
    //  "dropAfterReports", "returnAfterMs", "reenumerateOnEnter", "reenumerateOnExit"}.
    static std::shared_ptr<SimUsbDevice> fromScenario(const NrVariant& entry, NrString* error);
    static void registerScenarioFamily();

protected:
    void onOutputReport(unsigned char number, const uint8_t* report, size_t length) override;

private:
    using RowKey = std::pair<uint8_t, uint16_t>;

    void bootloaderPacket(const uint8_t* p, size_t length, std::vector<uint8_t>& reply);
    void tunnel(const uint8_t* p, std::vector<uint8_t>& reply);
    void replyPacket(uint8_t status, const uint8_t* data, size_t n, std::vector<uint8_t>& reply);
    uint16_t checksum(const uint8_t* bytes, size_t n) const;
    void leave(int returnAfterMs);
    // Calls off a scheduled return and waits for its thread.
    void cancelReturn();
    void writeMetadataRow();

    SimMachXO2 fCpld;
    mutable std::mutex fLock;
    std::condition_variable fChanged;
    SimSkyletRxConfig fConfig;              // guarded by fLock
    SimBus* fBus = nullptr;                 // guarded by fLock
    std::map<RowKey, std::vector<uint8_t>> fRows; // guarded by fLock
    std::vector<uint8_t> fPending;          // guarded by fLock: Send Data bytes
    bool fEntered = false;                  // guarded by fLock
    std::map<uint8_t, unsigned> fCommands;  // guarded by fLock
    std::vector<std::vector<uint8_t>> fReports; // guarded by fLock
    std::vector<uint8_t> fScripted;         // guarded by fLock
    unsigned fProgramRows = 0, fStoredRows = 0, fReplies = 0, fTunnel = 0, fEnters = 0;
    unsigned fFailChecksumAt = 0, fCorruptRowAt = 0, fCorruptReplyAt = 0;
    uint64_t fDropAfter = 0;
    int fReturnAfterMs = -1;
    bool fSilent = false;
    bool fAway = false;                     // guarded by fLock
    std::shared_ptr<SimUsbDevice> fSelfWhileAway; // guarded by fLock: keeps it alive off the bus
    std::thread fReplug;                    // guarded by fLock
    bool fCancelReturn = false;             // guarded by fLock
};
