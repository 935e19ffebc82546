#pragma once

// A simulated MachXO2 logic device on an I2C bus: its configuration port
// (status word, device id, enable, erase, page addresses, configuration and
// user flash pages, feature row, FEA bits, done, refresh) and the running
// design's version registers. Any simulated I2C carrier hands it the
// transfers addressed to it. The commands are decoded here from the bytes,
// never with the host's code.
//
// Addresses given to the page-address command: bit 30 selects the user
// flash (UFM), the low 14 bits are the page; pages are 16 bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

using SimMachXO2Version = std::array<uint8_t, 4>; // major, minor, build, letter

// How the design's register reads come back: plain, or the TX88's
// framing with a 'Z' marker in the first or second byte and one filler
// byte (the carrier then reads two bytes more than the data).
enum class SimMachXO2Framing { kNone, kMarkerFirst, kMarkerSecond };

struct SimMachXO2Config {
    uint8_t configAddress = 0x80;
    uint8_t userAddress = 0x84;
    uint32_t deviceId = 0x012BA043;
    // The running design and whether its flash is programmed (DONE).
    SimMachXO2Version designVersion = {{1, 0, 0, ' '}};
    bool done = true;
    // What the design reports after a refresh of newly programmed flash.
    SimMachXO2Version versionAfterRefresh = {{1, 0, 0, ' '}};
    uint64_t featureRow = 0x1122334455667788ull;
    uint16_t fea = 0x0000;
    // Status reads that show busy after each erase, address, enable,
    // done and verify command.
    unsigned busyReads = 0;
    SimMachXO2Framing framing = SimMachXO2Framing::kNone;
};

class SimMachXO2 {
public:
    static constexpr uint32_t kStatusDone = 1u << 8;
    static constexpr uint32_t kStatusEnabled = 1u << 9;
    static constexpr uint32_t kStatusBusy = 1u << 12;
    static constexpr uint32_t kStatusFail = 1u << 13;
    static constexpr size_t kPageSize = 16;

    using Version = SimMachXO2Version;
    using Framing = SimMachXO2Framing;
    using Config = SimMachXO2Config;

    explicit SimMachXO2(const Config& config = Config());

    SimMachXO2(const SimMachXO2&) = delete;
    SimMachXO2& operator=(const SimMachXO2&) = delete;

    // Whether transfers to this address byte reach the chip.
    bool answers(uint8_t address) const;

    // One I2C transfer: the address byte, the bytes written after it and the
    // number of bytes read back in the same transfer. False is a NAK: the
    // chip does not answer, or the command is not one it knows or has the
    // wrong length.
    bool transfer(uint8_t address, const uint8_t* bytes, size_t count, uint8_t* reply, size_t replyCount);

    // Misbehaviour.
    void setStuckBusy(bool on);         // every status read shows busy
    void setUnresponsive(bool on);      // every transfer is NAKed (gone)
    void failNext(uint8_t opcode);      // the next command with this opcode sets the fail bit
    void refusePageWrites(unsigned n);  // the next n page writes are NAKed
    void setRegistersReadable(bool on); // the design's registers answer
    void setVersionAfterRefresh(const Version& version);
    void setFraming(Framing framing);

    // What the chip holds and saw.
    Version designVersion() const;
    bool doneBit() const;
    bool enabled() const;
    uint32_t status() const;
    uint64_t featureRow() const;
    uint16_t fea() const;
    // Bytes of pages [firstPage, firstPage + pages); unwritten pages read 0.
    std::vector<uint8_t> cfgFlash(uint32_t firstPage, uint32_t pages) const;
    std::vector<uint8_t> ufmFlash(uint32_t firstPage, uint32_t pages) const;
    size_t cfgPagesWritten() const;
    size_t ufmPagesWritten() const;
    // Commands seen at the configuration port, by opcode.
    unsigned commandCount(uint8_t opcode) const;
    uint8_t lastEraseOperand() const;
    unsigned refreshCount() const;
    unsigned transfers() const;

private:
    using Page = std::array<uint8_t, kPageSize>;

    bool configCommand(const uint8_t* bytes, size_t count, uint8_t* reply, size_t replyCount);
    bool userCommand(const uint8_t* bytes, size_t count, uint8_t* reply, size_t replyCount);
    uint32_t statusLocked();
    void startBusy();
    void setFail() { fFail = true; }
    static std::vector<uint8_t> pages(const std::map<uint32_t, Page>& flash, uint32_t first, uint32_t count);

    mutable std::mutex fLock;
    Config fConfig;
    bool fEnabled = false;
    bool fFail = false;
    bool fDone;
    bool fDesignRunning;
    bool fFlashChanged = false;
    Version fDesign;
    unsigned fBusyLeft = 0;
    bool fStuckBusy = false;
    bool fUnresponsive = false;
    bool fRegistersReadable = true;
    unsigned fRefusePages = 0;
    std::map<uint8_t, unsigned> fFailNext;
    std::map<uint8_t, unsigned> fCommands;
    std::map<uint32_t, Page> fCfg;
    std::map<uint32_t, Page> fUfm;
    bool fUfmSelected = false;
    uint32_t fCfgPage = 0;
    uint32_t fUfmPage = 0;
    uint8_t fLastErase = 0;
    unsigned fRefreshes = 0;
    unsigned fTransfers = 0;
};
