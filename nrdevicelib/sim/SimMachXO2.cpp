/*
 * Turns the raw bytes of I2C transfers into changes of a simulated chip's state. transfer takes
 * fLock and routes by address to configCommand or userCommand; these, with statusLocked and
 * startBusy, rely on that lock being held, while the public setters and getters take it
 * themselves. A new design is loaded in steps: enable, erase, page address, page writes, done, and
 * at last a refresh, which is when the running design changes. A false return stands for a NAK,
 * whereas a command that is accepted but cannot be carried out returns true and sets the fail bit.
 */
#include "SimMachXO2.h"

#include <algorithm>
#include <cstring>

namespace {

// Each byte is widened before the shift, because a bare uint8_t is promoted to int and a first
// byte of 0x80 or more shifted by 24 would not fit it. The bytes 12 34 56 78 give 0x12345678.
uint32_t be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

void putBE32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

bool zeros(const uint8_t* p, size_t n)
{
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

} // namespace

// DONE and the running design start out equal, but both flash maps start empty even when DONE is
// set. The page counts therefore cover only what came in through transfers, and a page can be
// written before any erase.
SimMachXO2::SimMachXO2(const Config& config)
    : fConfig(config), fDone(config.done), fDesignRunning(config.done), fDesign(config.designVersion)
{
}

bool SimMachXO2::answers(uint8_t address) const
{
    // Needs no lock, since the two addresses do not change after construction.
    return address == fConfig.configAddress || address == fConfig.userAddress;
}

bool SimMachXO2::transfer(uint8_t address, const uint8_t* bytes, size_t count, uint8_t* reply, size_t replyCount)
{
    std::lock_guard<std::mutex> hold(fLock);
    // Counted ahead of the checks, so NAKed transfers show in transfers() too.
    ++fTransfers;
    if (fUnresponsive || (count != 0 && bytes == nullptr) || (replyCount != 0 && reply == nullptr))
        return false;
    if (address == fConfig.configAddress)
        return configCommand(bytes, count, reply, replyCount);
    if (address == fConfig.userAddress)
        return userCommand(bytes, count, reply, replyCount);
    return false;
}

// Each call uses up one busy read: with busyReads at 2, two status commands show busy and the
// third does not. A stuck chip shows busy without touching the countdown. The status() getter
// builds the same bits but counts nothing down, so a test can look without disturbing the host's
// polling.
uint32_t SimMachXO2::statusLocked()
{
    uint32_t status = 0;
    if (fDone)
        status |= kStatusDone;
    if (fEnabled)
        status |= kStatusEnabled;
    if (fFail)
        status |= kStatusFail;
    if (fStuckBusy) {
        status |= kStatusBusy;
    } else if (fBusyLeft > 0) {
        --fBusyLeft;
        status |= kStatusBusy;
    }
    return status;
}

void SimMachXO2::startBusy()
{
    fBusyLeft = fConfig.busyReads;
}

bool SimMachXO2::configCommand(const uint8_t* bytes, size_t count, uint8_t* reply, size_t replyCount)
{
    if (count == 0)
        return false;
    const uint8_t opcode = bytes[0];
    // Bytes after the opcode and the bytes read back, per command.
    size_t operands = 0, reads = 0;
    switch (opcode) {
    case 0x3C: case 0xE0: operands = 3; reads = 4; break;
    case 0xE7: operands = 3; reads = 8; break;
    case 0xFB: operands = 3; reads = 2; break;
    case 0x74: case 0x0E: case 0x5E: operands = 3; break;
    case 0xB4: operands = 7; break;
    case 0x70: case 0xC9: operands = 3 + kPageSize; break;
    case 0xE4: operands = 11; break;
    case 0xF8: operands = 5; break;
    case 0x7D: case 0x26: case 0x79: operands = 2; break;
    case 0xFF: operands = 0; break;
    default: return false;
    }
    // Lengths must match exactly in both directions: a page write is 1 + 3 + 16 = 20 bytes with
    // nothing read back. The cases below index op and reply without further checks because of
    // this.
    if (count != 1 + operands || replyCount != reads)
        return false;
    // Counted once the length is right, so a command NAKed further down for its operands, or a
    // refused page write, still counts.
    ++fCommands[opcode];
    const uint8_t* op = bytes + 1;

    auto failing = [this, opcode]() {
        auto it = fFailNext.find(opcode);
        if (it == fFailNext.end() || it->second == 0)
            return false;
        --it->second;
        return true;
    };
    // An injected failure uses up one entry and is acknowledged, but the command itself is skipped
    // and its operands are not looked at. The host can learn of it only from the fail bit.
    if (failing()) {
        setFail();
        startBusy();
        return true;
    }

    switch (opcode) {
    case 0x3C:
        putBE32(reply, statusLocked());
        return true;
    case 0xE0:
        putBE32(reply, fConfig.deviceId);
        return true;
    case 0x74:
        if (op[0] != 0x08 || !zeros(op + 1, 2))
            return false;
        // Enabling is the one command that clears the fail bit, so an earlier failure stays in the
        // status until the next enable.
        fEnabled = true;
        fFail = false;
        startBusy();
        return true;
    case 0x0E:
        if (!zeros(op + 1, 2))
            return false;
        // Kept before the enabled check, so the operand is on record even for an erase that fails.
        fLastErase = op[0];
        if (!fEnabled) {
            setFail();
        } else {
            // The operand is a mask, so one erase can clear several areas: 0x0C clears both flash
            // banks and leaves the feature row. Clearing the configuration pages also drops DONE,
            // yet the running design keeps answering until a refresh.
            if (op[0] & 0x04) {
                fCfg.clear();
                fDone = false;
                fFlashChanged = true;
            }
            if (op[0] & 0x08)
                fUfm.clear();
            if (op[0] & 0x02)
                fConfig.featureRow = 0;
        }
        startBusy();
        return true;
    case 0xB4: {
        if (!zeros(op, 3))
            return false;
        // The bytes 40 00 00 05 select page 5 of the UFM. Each bank has its own page cursor, so
        // addressing one leaves the other where it was. The cursor moves even when the interface
        // is not enabled and the fail bit gets set.
        const uint32_t address = be32(op + 3);
        fUfmSelected = (address & 0x40000000u) != 0;
        (fUfmSelected ? fUfmPage : fCfgPage) = address & 0x3FFF;
        if (!fEnabled)
            setFail();
        startBusy();
        return true;
    }
    case 0x70:
    case 0xC9: {
        if (op[0] != 0 || op[1] != 0 || op[2] != 1)
            return false;
        // A refused page is NAKed without moving the cursor or setting the fail bit, so the host
        // can send the same page again.
        if (fRefusePages > 0) {
            --fRefusePages;
            return false;
        }
        std::map<uint32_t, Page>& flash = opcode == 0x70 ? fCfg : fUfm;
        uint32_t& next = opcode == 0x70 ? fCfgPage : fUfmPage;
        // Programming needs the enabled interface and an erased page.
        if (!fEnabled || flash.count(next) != 0) {
            // The transfer is still acknowledged. The old page and the cursor stay as they were,
            // so further writes fail as well until the page is erased or another address is set.
            setFail();
            return true;
        }
        Page page;
        std::memcpy(page.data(), op + 3, kPageSize);
        flash[next] = page;
        fFlashChanged = true;
        // Pages written in sequence need no new address; after page 0x3FFF the cursor wraps to 0.
        next = (next + 1) & 0x3FFF;
        return true;
    }
    case 0xE7: {
        putBE32(reply, static_cast<uint32_t>(fConfig.featureRow >> 32));
        putBE32(reply + 4, static_cast<uint32_t>(fConfig.featureRow));
        return true;
    }
    case 0xE4:
        if (!zeros(op, 3))
            return false;
        if (!fEnabled)
            setFail();
        else
            fConfig.featureRow = static_cast<uint64_t>(be32(op + 3)) << 32 | be32(op + 7);
        return true;
    case 0xFB:
        reply[0] = static_cast<uint8_t>(fConfig.fea >> 8);
        reply[1] = static_cast<uint8_t>(fConfig.fea);
        return true;
    case 0xF8:
        if (!zeros(op, 3))
            return false;
        if (!fEnabled)
            setFail();
        else
            fConfig.fea = static_cast<uint16_t>(op[3] << 8 | op[4]);
        return true;
    case 0x5E:
        if (op[0] != 0x08 || !zeros(op + 1, 2))
            return false;
        // DONE needs at least one programmed configuration page; UFM pages alone are not enough.
        if (!fEnabled || fCfg.empty())
            setFail();
        else
            fDone = true;
        startBusy();
        return true;
    case 0x7D:
        if (op[0] != 0x08 || op[1] != 0)
            return false;
        // Depends on DONE alone; the interface need not be enabled for this command.
        if (!fDone)
            setFail();
        startBusy();
        return true;
    case 0x26:
        if (!zeros(op, 2))
            return false;
        fEnabled = false;
        return true;
    case 0xFF:
        return true;
    case 0x79:
        if (!zeros(op, 2))
            return false;
        ++fRefreshes;
        fEnabled = false;
        // The design runs again only from programmed flash; a design loaded
        // from newly written flash reports that image's version.
        fDesignRunning = fDone;
        if (fDone && fFlashChanged)
            fDesign = fConfig.versionAfterRefresh;
        // Cleared so that another refresh without new flash contents keeps the version already
        // loaded.
        fFlashChanged = false;
        return true;
    }
    return false;
}

bool SimMachXO2::userCommand(const uint8_t* bytes, size_t count, uint8_t* reply, size_t replyCount)
{
    // After a refresh without DONE no design runs, and the registers are NAKed until a later
    // refresh finds DONE set.
    if (!fDesignRunning || count != 1)
        return false;
    const uint8_t reg = bytes[0];
    // Accepted as a bare write even while the version registers are set unreadable, as that test
    // comes later.
    if (reg == 0x1F)
        return replyCount == 0;
    if (reg != 0x20 && reg != 0x21)
        return false;
    if (!fRegistersReadable)
        return false;
    uint8_t data[2];
    if (reg == 0x20) {
        data[0] = fDesign[3]; // letter
        data[1] = fDesign[2]; // build
    } else {
        data[0] = fDesign[1]; // minor
        data[1] = fDesign[0]; // major
    }
    // For version {1, 2, 3, 'A'}, register 0x20 holds 'A' and 3. Plain framing returns just these,
    // kMarkerFirst returns 'Z', 'A', 3, 0 and kMarkerSecond returns 0, 'Z', 'A', 3. A read of the
    // wrong length for the framing is NAKed.
    switch (fConfig.framing) {
    case Framing::kNone:
        if (replyCount != 2)
            return false;
        std::memcpy(reply, data, 2);
        return true;
    case Framing::kMarkerFirst:
        if (replyCount != 4)
            return false;
        reply[0] = 'Z';
        std::memcpy(reply + 1, data, 2);
        reply[3] = 0;
        return true;
    case Framing::kMarkerSecond:
        if (replyCount != 4)
            return false;
        reply[0] = 0;
        reply[1] = 'Z';
        std::memcpy(reply + 2, data, 2);
        return true;
    }
    return false;
}

void SimMachXO2::setStuckBusy(bool on)
{
    std::lock_guard<std::mutex> hold(fLock);
    fStuckBusy = on;
}

void SimMachXO2::setUnresponsive(bool on)
{
    std::lock_guard<std::mutex> hold(fLock);
    fUnresponsive = on;
}

void SimMachXO2::failNext(uint8_t opcode)
{
    std::lock_guard<std::mutex> hold(fLock);
    // Calls add up: two of them fail the next two commands with this opcode. Transfers of the
    // wrong length do not use one up.
    ++fFailNext[opcode];
}

void SimMachXO2::refusePageWrites(unsigned n)
{
    std::lock_guard<std::mutex> hold(fLock);
    // Replaces what is left of an earlier count instead of adding to it; both flash banks draw on
    // the same count.
    fRefusePages = n;
}

void SimMachXO2::setRegistersReadable(bool on)
{
    std::lock_guard<std::mutex> hold(fLock);
    fRegistersReadable = on;
}

void SimMachXO2::setVersionAfterRefresh(const Version& version)
{
    std::lock_guard<std::mutex> hold(fLock);
    fConfig.versionAfterRefresh = version;
}

void SimMachXO2::setFraming(Framing framing)
{
    std::lock_guard<std::mutex> hold(fLock);
    fConfig.framing = framing;
}

SimMachXO2::Version SimMachXO2::designVersion() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return fDesign;
}

bool SimMachXO2::doneBit() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return fDone;
}

bool SimMachXO2::enabled() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return fEnabled;
}

uint32_t SimMachXO2::status() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return (fDone ? kStatusDone : 0) | (fEnabled ? kStatusEnabled : 0) | (fFail ? kStatusFail : 0) |
           (fStuckBusy || fBusyLeft ? kStatusBusy : 0);
}

uint64_t SimMachXO2::featureRow() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return fConfig.featureRow;
}

uint16_t SimMachXO2::fea() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return fConfig.fea;
}

std::vector<uint8_t> SimMachXO2::pages(const std::map<uint32_t, Page>& flash, uint32_t first, uint32_t count)
{
    // Pages absent from the map keep these zeros, so a gap looks the same as a page programmed
    // with zeros; the page counts tell them apart.
    std::vector<uint8_t> out(static_cast<size_t>(count) * kPageSize, 0);
    for (uint32_t i = 0; i < count; ++i) {
        auto it = flash.find(first + i);
        if (it != flash.end())
            std::memcpy(out.data() + static_cast<size_t>(i) * kPageSize, it->second.data(), kPageSize);
    }
    return out;
}

std::vector<uint8_t> SimMachXO2::cfgFlash(uint32_t firstPage, uint32_t count) const
{
    std::lock_guard<std::mutex> hold(fLock);
    return pages(fCfg, firstPage, count);
}

std::vector<uint8_t> SimMachXO2::ufmFlash(uint32_t firstPage, uint32_t count) const
{
    std::lock_guard<std::mutex> hold(fLock);
    return pages(fUfm, firstPage, count);
}

size_t SimMachXO2::cfgPagesWritten() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return fCfg.size();
}

size_t SimMachXO2::ufmPagesWritten() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return fUfm.size();
}

unsigned SimMachXO2::commandCount(uint8_t opcode) const
{
    std::lock_guard<std::mutex> hold(fLock);
    auto it = fCommands.find(opcode);
    return it == fCommands.end() ? 0 : it->second;
}

uint8_t SimMachXO2::lastEraseOperand() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return fLastErase;
}

unsigned SimMachXO2::refreshCount() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return fRefreshes;
}

unsigned SimMachXO2::transfers() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return fTransfers;
}
