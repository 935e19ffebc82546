/*
 * Simulates a USB-to-I2C bridge, its bootloader and the chips behind it. A vendor control request
 * arms an I2C transfer, the bulk transfer that follows runs it on the target at that address, and
 * a notification for the interrupt endpoint reports the end; a failed read stalls and leaves a
 * status instead. In the bootloader, control requests fill a simulated flash. A restart takes the
 * unit off the bus, and a thread brings it back under its new product id. A tunnel target relays
 * framed commands to a second I2C bus, and the unit builders wire all this together for scenarios.
 */
#include "SimCyBridge.h"

#include <chrono>
#include <cstring>

#include "SimBus.h"
#include "SimImageVersion.h"
#include "SimMachXO2.h"

namespace {
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVendorIn = 0xC0;
constexpr int kNoDevice = -4;
constexpr int kPipe = -9;
constexpr int kTimeout = -7;
constexpr uint8_t kBulkOut = 0x01;
// Bit 7 of a USB endpoint address marks the IN direction, so these are endpoints 2 and 3 towards
// the host.
constexpr uint8_t kBulkIn = 0x82;
constexpr uint8_t kInterruptIn = 0x83;
constexpr uint8_t kErrorBit = 0x01;
constexpr uint8_t kNakBit = 0x04;
constexpr uint8_t kBusBusyBit = 0x20;
constexpr unsigned kUserFlashSize = 512;
constexpr unsigned kConfigBlockSize = 512;
} // namespace

// ---------------------------------------------------------------- I2C bus

void SimI2cBus::attach(uint8_t addressByte, std::shared_ptr<SimI2cTarget> target)
{
    std::lock_guard<std::mutex> hold(fLock);
    // The address byte has the read/write flag in bit 0, while the map is keyed by the 7-bit
    // address: 0x80 becomes 0x40 and 0x82 becomes 0x41. A second target at the same address
    // replaces the first.
    fTargets[static_cast<uint8_t>(addressByte >> 1)] = target;
}

void SimI2cBus::detach(uint8_t addressByte)
{
    std::lock_guard<std::mutex> hold(fLock);
    fTargets.erase(static_cast<uint8_t>(addressByte >> 1));
}

std::shared_ptr<SimI2cTarget> SimI2cBus::target(uint8_t address7)
{
    std::lock_guard<std::mutex> hold(fLock);
    auto it = fTargets.find(address7);
    // Returns a shared pointer, so a transfer under way keeps its chip even if the address is
    // detached meanwhile. The bus lock is not held during the transfer.
    return it == fTargets.end() ? nullptr : it->second;
}

bool SimMachXO2Target::i2cWrite(const uint8_t* data, size_t length, bool stop)
{
    std::lock_guard<std::mutex> hold(fLock);
    // Without a stop the write is only the first half of a transaction. The bytes are kept, the
    // result says just whether the chip answers its address, and the next i2cRead sends them
    // together with its read.
    if (!stop) {
        fPending.assign(data, data + length);
        return fChip->answers(fAddress);
    }
    fPending.clear();
    return fChip->transfer(fAddress, data, length, nullptr, 0);
}

bool SimMachXO2Target::i2cRead(uint8_t* data, size_t length)
{
    std::lock_guard<std::mutex> hold(fLock);
    std::vector<uint8_t> pending;
    // Taking the bytes out makes them count for one read only; a read with nothing pending goes to
    // the chip with an empty write part.
    pending.swap(fPending);
    return fChip->transfer(fAddress, pending.data(), pending.size(), data, length);
}

void SimAttachMachXO2(SimI2cBus& bus, std::shared_ptr<SimMachXO2> chip, uint8_t configAddress, uint8_t userAddress)
{
    // Two targets share one chip, but each has its own pending bytes, so a write begun at one
    // address is not finished by a read at the other.
    bus.attach(configAddress, std::make_shared<SimMachXO2Target>(chip, configAddress));
    bus.attach(userAddress, std::make_shared<SimMachXO2Target>(chip, userAddress));
}

// ---------------------------------------------------------------- Z8 tunnel

SimZ8Tunnel::SimZ8Tunnel()
    : fPending(kNone), fSelected(0), fCurrent(0), fStatus(0), fBusyLeft(0), fDocked(true), fIdentity(0x03),
      fBusyPolls(0), fCorruptCounts(0), fTransfers(0), fSetups(0)
{
}

void SimZ8Tunnel::setPassthrough(std::shared_ptr<SimI2cTarget> target)
{
    std::lock_guard<std::mutex> hold(fLock);
    fPassthrough = target;
}

// Runs one framed transfer on the chip set up last and leaves the outcome for later reads. The
// caller holds fLock and has checked that the frame has at least 5 bytes. Writing 3 bytes and
// reading 2 takes the 8-byte frame b, 5, 3, 2, the three bytes, k.
void SimZ8Tunnel::transfer(const uint8_t* data, size_t length)
{
    // b, wc + 1, wc - 1, rc, the wc - 1 bytes, k
    unsigned toWrite = data[2];
    unsigned toRead = data[3];
    fTransfers.fetch_add(1);
    // fCurrent is 0 until a setup has succeeded, and a transfer before that fails like one to a
    // chip that is absent.
    std::shared_ptr<SimI2cTarget> chip = fCurrent ? fInternal.target(static_cast<uint8_t>(fCurrent >> 1)) : nullptr;
    // The frame's second count must agree with its length too. The stop is sent only if nothing is
    // to be read, so that write and read reach the chip as one transaction.
    bool ok = chip && toWrite + 5 == length && chip->i2cWrite(data + 4, toWrite, toRead == 0);
    std::vector<uint8_t> reply(toRead);
    if (ok && toRead)
        ok = chip->i2cRead(reply.data(), toRead);
    fReadBack = reply;
    // The reply ends with the low byte of the total count, 5 for 3 written and 2 read, and gets it
    // after a failure as well.
    fReadBack.push_back(static_cast<uint8_t>(toWrite + toRead));
    // A failed transfer gives 0x02 if it had a read part and 0x82 if it only wrote.
    fStatus = ok ? 0x00 : static_cast<uint8_t>(0x02 | (toRead ? 0 : 0x80));
    // The chip's work is already done here; this only sets how many status reads will still claim
    // to be busy.
    fBusyLeft = fBusyPolls.load();
}

bool SimZ8Tunnel::i2cWrite(const uint8_t* data, size_t length, bool stop)
{
    std::lock_guard<std::mutex> hold(fLock);
    // Forgets the previous command, so a read can only answer the latest write.
    fPending = kNone;
    if (length == 0)
        return false;
    bool letter = data[0] == 'b' || data[0] == 'c' || data[0] == 'd' || data[0] == 'e' || data[0] == 'f'
                  || data[0] == 'g' || data[0] == 'i' || data[0] == 'k' || data[0] == '`';
    // The tunnel shares its address with another chip, and the first byte decides between them:
    // bytes that are not command letters go to the passthrough target, and so does the read that
    // follows.
    if (!letter) {
        if (!fPassthrough)
            return false;
        fPending = kPassthrough;
        return fPassthrough->i2cWrite(data, length, stop);
    }
    // Answered before the docked check, since this is how the host finds out whether the unit is
    // docked.
    if (data[0] == '`') {
        fPending = kPresence;
        return true;
    }
    if (!fDocked.load())
        return false;
    switch (data[0]) {
    case 'b':
        // Select frame: the chip's address byte is only remembered here. It becomes current after
        // 'k' has checked it and 'g' has taken it over. Its second byte, 3, would call for 6 bytes
        // in the transfer frame below, so the two forms cannot be confused.
        if (length == 5 && data[1] == 0x03 && data[2] == 0x00 && data[3] == 0x02) {
            fSelected = data[4];
            fPending = kSelectReply;
            return true;
        }
        if (length >= 5 && length == static_cast<size_t>(data[1]) + 3u && data[length - 1] == 'k') {
            // Returns true for a well-formed frame whatever the chip did; the host learns of a
            // failure from the status read after 'd'.
            transfer(data, length);
            return true;
        }
        return false;
    case 'e':
    case 'f':
    case 'i':
        fBusyLeft = fBusyPolls.load();
        return length == 2;
    case 'k':
        // Needs an earlier select, as a selection of 0 stands for no chip.
        if (length != 1 || !fSelected)
            return false;
        // The selected chip answers or the setup fails.
        fStatus = fInternal.target(static_cast<uint8_t>(fSelected >> 1)) ? 0x00 : 0x02;
        fBusyLeft = fBusyPolls.load();
        return true;
    case 'g':
        if (length != 2)
            return false;
        // The selection takes effect only if the status is clean. If not, the earlier chip stays
        // current and the earlier read-back stays in place, though the write itself is still
        // acknowledged.
        if (fSelected && fStatus == 0) {
            fCurrent = fSelected;
            fSetups.fetch_add(1);
            fReadBack = {fSelected, fIdentity.load()};
        }
        return true;
    case 'd':
        // 'd' and 'c' do nothing but choose what the next read returns.
        fPending = kStatus;
        return length == 1;
    case 'c':
        fPending = kReadBack;
        return length == 1;
    }
    return false;
}

bool SimZ8Tunnel::i2cRead(uint8_t* data, size_t length)
{
    std::lock_guard<std::mutex> hold(fLock);
    Pending pending = fPending;
    // A command answers one read, so the host must send 'd' again for another status poll; a read
    // without a command fails.
    fPending = kNone;
    // Bytes beyond the answer read as zero.
    std::memset(data, 0, length);
    switch (pending) {
    case kPassthrough:
        return fPassthrough && fPassthrough->i2cRead(data, length);
    case kPresence:
        if (length < 1)
            return false;
        data[0] = fDocked.load() ? 0xFE : 0x00;
        return true;
    case kSelectReply:
        if (length < 2)
            return false;
        data[0] = 'b';
        data[1] = 0x03;
        return true;
    case kStatus:
        if (length < 1)
            return false;
        // Bit 0 marks busy. With two busy polls set and a failed setup, the host reads 0x03, 0x03
        // and then 0x02.
        if (fBusyLeft > 0) {
            --fBusyLeft;
            data[0] = static_cast<uint8_t>(fStatus | 0x01);
        } else {
            data[0] = fStatus;
        }
        return true;
    case kReadBack:
        std::memcpy(data, fReadBack.data(), length < fReadBack.size() ? length : fReadBack.size());
        // Spoils the last byte, which after a transfer is the count: 5 is read as 6. Only a read
        // of the full length uses up one of the corruptions, and fReadBack itself stays intact, so
        // a repeated 'c' can get the right bytes.
        if (fCorruptCounts.load() > 0 && length == fReadBack.size() && length > 0) {
            fCorruptCounts.fetch_sub(1);
            data[length - 1] = static_cast<uint8_t>(data[length - 1] + 1);
        }
        return true;
    case kNone:
        break;
    }
    return false;
}

// ---------------------------------------------------------------- bridge

SimCyBridge::SimCyBridge(uint32_t locationId, const SimCyBridgeConfig& config, bool inBootloader)
    : SimUsbDevice(kVendorId, inBootloader ? kBootloaderProductId : kNormalProductId, locationId, "USB-Serial"),
      fConfig(config), fBus(nullptr), fUserFlash(kUserFlashSize, 0xFF), fConfigBlock(kConfigBlockSize, 0xFF),
      fFlashBytes(0), fFlashConfigured(false), fI2cStatus(0), fBusy{false, false}, fRestarting(false), fRestarts(0),
      fConfigures(0)
{
    // Byte 5 of the user flash holds the product code, by which the host can tell the units apart.
    fUserFlash[5] = config.productCode;
    std::memset(fI2cConfig, 0xA5, sizeof(fI2cConfig)); // whatever the last user left behind
}

SimCyBridge::~SimCyBridge()
{
    if (fRestartThread.joinable()) {
        // The restart thread may hold the last reference to the bridge, in which case this
        // destructor runs on that very thread. A thread cannot join itself, so it is detached.
        if (fRestartThread.get_id() == std::this_thread::get_id())
            fRestartThread.detach();
        else
            fRestartThread.join();
    }
}

void SimCyBridge::setBus(SimBus* bus)
{
    std::lock_guard<std::mutex> hold(fLock);
    fBus = bus;
}

SimCyBridgeConfig SimCyBridge::config()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fConfig;
}

void SimCyBridge::setConfig(const SimCyBridgeConfig& config)
{
    std::lock_guard<std::mutex> hold(fLock);
    fConfig = config;
    // Keeps the user flash in step with the configuration. It also overwrites byte 5 of contents
    // given earlier through setUserFlash.
    fUserFlash[5] = config.productCode;
}

std::vector<uint8_t> SimCyBridge::flash(uint32_t address, uint32_t length)
{
    std::lock_guard<std::mutex> hold(fLock);
    // Addresses that were never programmed read as 0xFF, like erased flash. With 0x100 bytes held,
    // 4 bytes from 0xFE give two stored bytes and two of 0xFF.
    std::vector<uint8_t> out(length, 0xFF);
    for (uint32_t i = 0; i < length; ++i)
        if (static_cast<uint64_t>(address) + i < fFlash.size())
            out[i] = fFlash[address + i];
    return out;
}

std::vector<uint8_t> SimCyBridge::configBlock()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fConfigBlock;
}

std::vector<uint8_t> SimCyBridge::userFlash()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fUserFlash;
}

void SimCyBridge::setUserFlash(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> hold(fLock);
    // Shorter contents are filled up with 0xFF and longer ones are cut, so the flash keeps its 512
    // bytes and the fixed-size reads stay in range.
    fUserFlash.assign(kUserFlashSize, 0xFF);
    std::memcpy(fUserFlash.data(), bytes.data(), bytes.size() < kUserFlashSize ? bytes.size() : kUserFlashSize);
}

std::vector<std::pair<uint32_t, uint32_t>> SimCyBridge::programmedBlocks()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fBlocks;
}

bool SimCyBridge::waitSettled(unsigned ms)
{
    std::unique_lock<std::mutex> hold(fLock);
    // True means that no restart is under way, not that the unit is back: one set never to return
    // settles as well. False means the time ran out.
    return fChanged.wait_for(hold, std::chrono::milliseconds(ms), [this] { return !fRestarting; });
}

NrCyUsbDevice SimCyBridge::describeBridge()
{
    NrCyUsbDevice d;
    d.vendorId = vendorId();
    d.productId = productId();
    d.locationId = locationId();
    if (inBootloader()) {
        // The bootloader offers its configuration interface only.
        d.numInterfaces = 1;
        d.interfaces[0].interfaceClass = 0xFF;
        d.interfaces[0].interfaceSubClass = 5;
    } else {
        // In normal operation interface 0 carries the I2C endpoints and the configuration
        // interface comes second, so its index differs from the one in the bootloader.
        d.numInterfaces = 2;
        d.interfaces[0].interfaceClass = 0xFF;
        d.interfaces[0].interfaceSubClass = 3;
        d.interfaces[0].bulkOut = kBulkOut;
        d.interfaces[0].bulkIn = kBulkIn;
        d.interfaces[0].interruptIn = kInterruptIn;
        d.interfaces[1].interfaceClass = 0xFF;
        d.interfaces[1].interfaceSubClass = 5;
    }
    return d;
}

void SimCyBridge::leave()
{
    SimBus* bus;
    {
        std::lock_guard<std::mutex> hold(fLock);
        bus = fBus;
    }
    // Called without the lock. Without a bus, or if the bus does not unplug the unit, the bridge
    // detaches itself.
    if (!bus || !bus->unplug(locationId()))
        setAttached(false);
}

void SimCyBridge::onBusClosing()
{
    std::thread restart;
    {
        std::lock_guard<std::mutex> hold(fLock);
        fBus = nullptr;
        // Moved out under the lock and joined outside it, because the restart thread takes fLock
        // before it ends.
        restart.swap(fRestartThread);
    }
    // The bus is closed: a restart under way comes back to nothing. The
    // caller holds a reference, so the thread cannot free this.
    if (restart.joinable()) {
        if (restart.get_id() == std::this_thread::get_id())
            restart.detach();
        else
            restart.join();
    }
}

// Takes the unit off the bus at once and returns; a thread brings it back after the configured
// pause. The order matters: finish an earlier restart, clear the transfer state, find the owning
// reference, leave, then start the thread.
void SimCyBridge::restart(uint16_t productId)
{
    std::thread previous;
    {
        std::lock_guard<std::mutex> hold(fLock);
        previous.swap(fRestartThread);
    }
    if (previous.joinable())
        previous.join();
    SimBus* bus;
    SimCyBridgeConfig config;
    {
        std::lock_guard<std::mutex> hold(fLock);
        bus = fBus;
        config = fConfig;
        // Set before the unit leaves, so that waitSettled cannot report a settled bridge in
        // between.
        fRestarting = true;
        fWrite = PendingTransfer();
        fRead = PendingTransfer();
        fNotes.clear();
        fLateNotes.clear();
        fI2cStatus = 0;
        fBusy[0] = fBusy[1] = false;
    }
    fRestarts.fetch_add(1);
    // Must come before leave(), as the bus can no longer find the unit once it is unplugged.
    std::shared_ptr<SimUsbDevice> self = bus ? bus->find(vendorId(), this->productId(), locationId()) : nullptr;
    leave();
    // Held while off the bus: a scenario's unit has no owner but the bus.
    std::thread thread([this, bus, config, productId, self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(config.downMs));
        if (!config.neverReturns) {
            std::shared_ptr<SimUsbDevice> back = self;
            // The id changes while the unit is away, so the host sees a different device arrive.
            setProductId(productId);
            if (bus && back)
                bus->plug(back);
            else
                setAttached(true);
        }
        // Cleared last, so that a waiter woken here finds the unit already plugged in.
        std::lock_guard<std::mutex> hold(fLock);
        fRestarting = false;
        fChanged.notify_all();
    });
    std::thread other;
    {
        std::lock_guard<std::mutex> hold(fLock);
        // Another restart may have stored its thread since the first swap. Replacing a joinable
        // std::thread would end the program, so it is moved out and joined without the lock.
        other.swap(fRestartThread);
        fRestartThread.swap(thread);
    }
    if (other.joinable())
        other.join();
}

size_t SimCyBridge::pendingNotes()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fNotes.size() + fLateNotes.size();
}

void SimCyBridge::notify(std::vector<uint8_t> note, bool write)
{
    // The caller holds fLock. A reference, so each note held back uses up one from the
    // configuration, and config() shows how many are left.
    unsigned& late = write ? fConfig.lateWriteNotes : fConfig.lateReadNotes;
    if (late > 0) {
        --late;
        // A late note waits for at least one request, because the countdown in answerI2c
        // decrements before it compares with 0.
        fLateNotes.push_back({std::move(note), fConfig.lateNoteRequests ? fConfig.lateNoteRequests : 1});
        return;
    }
    fNotes.push_back(std::move(note));
}

int SimCyBridge::answerI2c(uint8_t request, uint16_t value, uint16_t index, unsigned char* data, uint16_t length)
{
    std::lock_guard<std::mutex> hold(fLock);
    // Late notifications come in with the requests that follow them.
    while (!fLateNotes.empty() && --fLateNotes.front().requestsLeft == 0) {
        // Only the front note counts down, which keeps late notes in order. Two notes that wait
        // for 2 requests each come out with the second and the third request: when the first is
        // released, the loop already takes one off the next.
        fNotes.push_back(fLateNotes.front().note);
        fLateNotes.pop_front();
    }
    switch (request) {
    case 0xC4: // get configuration
        if (length != 16)
            return kPipe;
        std::memcpy(data, fI2cConfig, 16);
        return 16;
    case 0xC5: // set configuration
        if (length != 16 || !data)
            return kPipe;
        std::memcpy(fI2cConfig, data, 16);
        fConfigures.fetch_add(1);
        return 16;
    case 0xC6: // write: the payload follows on bulk OUT
    case 0xC7: // read: the data follow on bulk IN
    {
        // Only arms the transfer; the chip is not touched until the bulk transfer comes. Arming
        // again replaces what was armed for that direction.
        PendingTransfer& t = request == 0xC6 ? fWrite : fRead;
        t.active = true;
        // The high byte of value holds the 7-bit address, bit 0 asks for a stop, and index is the
        // length. Value 0x4001 with index 16 means 16 bytes for address 0x40, the chip attached as
        // 0x80, with a stop.
        t.address7 = static_cast<uint8_t>((value >> 8) & 0x7F);
        t.length = index;
        t.stop = (value & 0x01) != 0;
        return 0;
    }
    case 0xC8: // status: three bytes
        if (length < 3)
            return kPipe;
        std::memset(data, 0, length);
        // Bit 0 of value picks the direction, 1 for write and 0 for read. A direction stuck in a
        // short bulk adds 0x21 to the stored status.
        data[0] = static_cast<uint8_t>(fI2cStatus | (fBusy[value & 1] ? kErrorBit | kBusBusyBit : 0));
        return 3;
    case 0xC9: // reset one direction
        // The stored status is common to both directions, while the busy flag and the armed
        // transfer are cleared for the chosen one only.
        fI2cStatus = 0;
        fBusy[value & 1] = false;
        if (value & 1)
            fWrite = PendingTransfer();
        else
            fRead = PendingTransfer();
        return 0;
    }
    return kPipe;
}

int SimCyBridge::bridgeBulk(uint8_t endpoint, unsigned char* data, int length, int* transferred)
{
    *transferred = 0;
    std::unique_lock<std::mutex> hold(fLock);
    if (inBootloader())
        return kPipe;
    if (endpoint == kBulkOut) {
        // The bulk length must equal the armed length exactly. A direction left busy by a short
        // bulk stalls until request 0xC9 resets it or the bridge restarts.
        if (!fWrite.active || length != fWrite.length || fBusy[1])
            return kPipe;
        if (fConfig.shortBulks > 0) {
            // The last byte never arrives: the write waits for it.
            --fConfig.shortBulks;
            // No notification is queued and the chip sees nothing, so the host has to find the
            // hang through its own timeout or the status request.
            fBusy[1] = true;
            *transferred = length - 1;
            return 0;
        }
        // Copied and disarmed before the lock is released, so the same setup cannot run twice.
        PendingTransfer t = fWrite;
        fWrite = PendingTransfer();
        // The chip works without the bridge's lock, so other requests can be answered meanwhile;
        // it is taken again for the notification.
        hold.unlock();
        std::shared_ptr<SimI2cTarget> chip = fI2c.target(t.address7);
        bool ok = chip && chip->i2cWrite(data, static_cast<size_t>(length), t.stop);
        hold.lock();
        *transferred = length;
        // A failed write reports its whole length as outstanding: 300 bytes give the note 0x85,
        // 0x2C, 0x01, a good write 0x80, 0, 0.
        uint16_t pending = ok ? 0 : t.length;
        notify({static_cast<uint8_t>(0x80 | (ok ? 0 : kErrorBit | kNakBit)), static_cast<uint8_t>(pending & 0xFF),
                static_cast<uint8_t>(pending >> 8)},
               true);
        return 0;
    }
    if (endpoint == kBulkIn) {
        if (!fRead.active || length != fRead.length || fBusy[0])
            return kPipe;
        // Decided and used up before the lock is released, so a failing chip uses up one short
        // bulk too.
        const bool cut = fConfig.shortBulks > 0;
        if (cut)
            --fConfig.shortBulks;
        PendingTransfer t = fRead;
        fRead = PendingTransfer();
        hold.unlock();
        std::shared_ptr<SimI2cTarget> chip = fI2c.target(t.address7);
        bool ok = chip && chip->i2cRead(data, static_cast<size_t>(length));
        hold.lock();
        // No notification is queued in this case. The status stays 0x05 until a reset or a restart
        // clears it.
        if (!ok) {
            // The chip did not answer: the bridge stalls the endpoint and
            // keeps the reason for the status request.
            fI2cStatus = kErrorBit | kNakBit;
            return kPipe;
        }
        // The chip has already delivered all its bytes, so a retry reads it afresh after the
        // reset.
        if (cut) {
            // The last byte stays in the bridge, which waits to send it.
            fBusy[0] = true;
            *transferred = length - 1;
            return 0;
        }
        *transferred = length;
        notify({0x00, 0x00, 0x00}, false);
        return 0;
    }
    return kPipe;
}

int SimCyBridge::bridgeInterrupt(uint8_t endpoint, unsigned char* data, int length, int* transferred)
{
    *transferred = 0;
    std::lock_guard<std::mutex> hold(fLock);
    if (endpoint != kInterruptIn)
        return kPipe;
    // Reports a timeout at once instead of waiting, so a host that polls for a late note gets its
    // answer without delay.
    if (fNotes.empty())
        return kTimeout;
    std::vector<uint8_t> note = fNotes.front();
    fNotes.pop_front();
    // A note is used up whole, even if the host's buffer takes only part of it.
    int n = length < static_cast<int>(note.size()) ? length : static_cast<int>(note.size());
    std::memcpy(data, note.data(), static_cast<size_t>(n));
    *transferred = n;
    return 0;
}

int SimCyBridge::answerControlRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                      unsigned char* data, uint16_t length)
{
    SimCyBridgeConfig config = this->config();
    // A stallRequest of 0 turns this off. The test comes before the others, so it can stall any
    // nonzero request in either mode.
    if (config.stallRequest && request == config.stallRequest)
        return kPipe;
    if (request >= 0xC4 && request <= 0xC9) {
        // Only the two reading requests go towards the host. The whole group stalls in the
        // bootloader, which has no I2C side.
        bool in = request == 0xC4 || request == 0xC8;
        if (requestType != (in ? kVendorIn : kVendorOut) || inBootloader())
            return kPipe;
        return answerI2c(request, value, index, data, length);
    }
    switch (request) {
    case 0xE1: // user flash, 512 bytes
    {
        if (requestType != kVendorIn || value != 0 || index != 0)
            return kPipe;
        std::lock_guard<std::mutex> hold(fLock);
        std::memset(data, 0, length);
        std::memcpy(data, fUserFlash.data(), length < kUserFlashSize ? length : kUserFlashSize);
        return length;
    }
    case 0xB0: // firmware version
        if (requestType != kVendorIn)
            return kPipe;
        std::memset(data, 0, length);
        // The configured version is the fallback, overwritten below if the flash holds an image
        // that names one.
        std::memcpy(data, config.version, length < 4 ? length : 4);
        {
            // The program it runs: the written one's version, once it names one
            // (the bridge's form: major, minor, build, letter, each a byte).
            std::lock_guard<std::mutex> hold(fLock);
            uint32_t v = 0;
            if (length >= 4 && simimage::versionOf(fFlash.data(), fFlash.size(), v)) {
                data[0] = static_cast<unsigned char>(v >> 24);
                // The minor number is stored as two decimal digits, one per nibble, and is turned
                // into a plain number: 0x01251441 is reported as 1, 25, 0x14, 0x41.
                data[1] = static_cast<unsigned char>(((v >> 20) & 0xF) * 10 + ((v >> 16) & 0xF));
                data[2] = static_cast<unsigned char>(v >> 8);
                data[3] = static_cast<unsigned char>(v);
            }
        }
        return length;
    case 0xBE: // restart into the bootloader
        if (requestType != kVendorOut || value != 0xA6BC || index != 0xB9B2)
            return kPipe;
        // Already there: the request succeeds without a restart, so the unit does not leave the
        // bus.
        if (inBootloader())
            return 0;
        // By the time the result is returned the unit has left the bus. The result is configurable
        // because a host may see such a request either succeed or fail.
        restart(kBootloaderProductId);
        return config.restartResult;
    case 0xE3: // restart
        if (requestType != kVendorOut || value != 0xA6BC || index != 0xADBA)
            return kPipe;
        // Leads back to the normal program from either mode, unless the configuration keeps a unit
        // that is in the bootloader there.
        restart(inBootloader() && config.stayInBootloader ? kBootloaderProductId : kNormalProductId);
        return config.restartResult;
    case 0xE2: // flash configuration
    {
        if (requestType != kVendorOut || !inBootloader())
            return kPipe;
        std::lock_guard<std::mutex> hold(fLock);
        if (value == 0xA6BC && index == 0xB1B0)
            fFlashConfigured = true;
        else if (value == 0xA6B6 && index == 0xB9B0)
            fFlashConfigured = false;
        else
            return kPipe;
        return 0;
    }
    case 0xB3: // program a flash block
    {
        if (requestType != kVendorOut || !inBootloader() || !data || length == 0 || length > 4096)
            return kPipe;
        // Value carries the upper half of the address and index the lower: 0x0001 and 0x0200 give
        // 0x00010200.
        uint32_t address = static_cast<uint32_t>(value) << 16 | index;
        bool vanish;
        {
            std::lock_guard<std::mutex> hold(fLock);
            // Added in 64 bits, so an address near the top of the 32-bit range cannot wrap round
            // and pass the check.
            if (static_cast<uint64_t>(address) + length > kMaxFlash)
                return kPipe;
            // The flash grows to the end of the block, and a gap before it is filled with 0xFF as
            // if erased.
            if (fFlash.size() < address + length)
                fFlash.resize(address + length, 0xFF);
            std::memcpy(fFlash.data() + address, data, length);
            fBlocks.emplace_back(address, length);
            fFlashBytes += length;
            // The block that reaches the mark has been stored and counted, although the host is
            // told that the device is gone.
            vanish = config.vanishAfterFlashBytes && fFlashBytes >= config.vanishAfterFlashBytes;
        }
        // After the lock's scope, as leave() takes fLock itself.
        if (vanish) {
            leave();
            return kNoDevice;
        }
        return length;
    }
    case 0xB6: // configuration block
    {
        if (requestType != kVendorOut || !inBootloader() || length != kConfigBlockSize || !data)
            return kPipe;
        std::lock_guard<std::mutex> hold(fLock);
        fConfigBlock.assign(data, data + length);
        return length;
    }
    case 0xBA: // checksum
        if (requestType != kVendorOut || !inBootloader())
            return kPipe;
        return 0;
    }
    return kPipe;
}

// ---------------------------------------------------------------- units

SimSkyletUnit SimSkyletUnit::T3(uint32_t location, bool docked, const SimMachXO2Config& receiver,
                                const SimMachXO2Config& transmitter, bool inBootloader)
{
    SimSkyletUnit unit;
    SimCyBridgeConfig config;
    config.productCode = 6;
    unit.bridge = std::make_shared<SimCyBridge>(location, config, inBootloader);
    SimMachXO2Config rx = receiver;
    // The wiring below uses these fixed addresses, so they override whatever the caller's
    // configuration says.
    rx.configAddress = 0x80;
    rx.userAddress = 0x82;
    unit.cpld = std::make_shared<SimMachXO2>(rx);
    // Only the configuration address goes straight onto the bridge's bus. The receiver's user
    // address, 0x82, belongs to the tunnel as well, so the chip is reached there through the
    // tunnel's passthrough.
    unit.bridge->i2c().attach(0x80, std::make_shared<SimMachXO2Target>(unit.cpld, 0x80));
    unit.tunnel = std::make_shared<SimZ8Tunnel>();
    unit.tunnel->setPassthrough(std::make_shared<SimMachXO2Target>(unit.cpld, 0x82));
    unit.tunnel->setDocked(docked);
    SimMachXO2Config tx = transmitter;
    tx.configAddress = 0x80;
    tx.userAddress = 0x82;
    unit.transmitterCpld = std::make_shared<SimMachXO2>(tx);
    // The transmitter's chip uses the same two addresses as the receiver's without a clash,
    // because it sits on the tunnel's internal bus.
    SimAttachMachXO2(unit.tunnel->internalBus(), unit.transmitterCpld, 0x80, 0x82);
    unit.bridge->i2c().attach(0x82, unit.tunnel);
    return unit;
}

SimSkyletUnit SimSkyletUnit::TX88(uint32_t location, const SimCyBridgeConfig& bridge, const SimMachXO2Config& cpld,
                                  bool inBootloader)
{
    SimSkyletUnit unit;
    SimCyBridgeConfig config = bridge;
    config.productCode = 0x83;
    unit.bridge = std::make_shared<SimCyBridge>(location, config, inBootloader);
    SimMachXO2Config c = cpld;
    c.configAddress = 0x80;
    c.userAddress = 0x82;
    // A configuration that names no framing gets marker-first; one that names a framing keeps it.
    if (c.framing == SimMachXO2Framing::kNone)
        c.framing = SimMachXO2Framing::kMarkerFirst;
    unit.cpld = std::make_shared<SimMachXO2>(c);
    SimAttachMachXO2(unit.bridge->i2c(), unit.cpld, 0x80, 0x82);
    return unit;
}

namespace {

std::shared_ptr<SimUsbDevice> refuse(NrString* error, const char* text)
{
    if (error)
        *error = text;
    return nullptr;
}

bool scenarioVersion(const NrVariant& v, uint8_t out[4])
{
    // An absent version succeeds and leaves the caller's defaults in out. A bad element may leave
    // out partly overwritten, so callers drop the whole entry on false.
    if (v.isEmpty())
        return true;
    if (v.getType() != kNrVariantArray || v.getCount() != 4)
        return false;
    for (unsigned i = 0; i < 4; ++i) {
        uint64_t n = 0;
        if (!SimBus::scenarioNumber(v[i], 0xFF, n))
            return false;
        out[i] = static_cast<uint8_t>(n);
    }
    return true;
}

std::shared_ptr<SimUsbDevice> t3FromScenario(const NrVariant& entry, NrString* error)
{
    uint32_t location = 0;
    if (!SimBus::scenarioLocation(entry["location"], location))
        return refuse(error, "location must be a number or a port text such as \"1-2.3\"");
    SimMachXO2Config receiver;
    SimMachXO2Config transmitter;
    uint8_t v[4] = {1, 2, 0, ' '};
    if (!scenarioVersion(entry["receiverVersion"], v))
        return refuse(error, "receiverVersion must be four numbers");
    receiver.designVersion = {{v[0], v[1], v[2], v[3]}};
    uint8_t t[4] = {1, 1, 0, ' '};
    if (!scenarioVersion(entry["transmitterVersion"], t))
        return refuse(error, "transmitterVersion must be four numbers");
    transmitter.designVersion = {{t[0], t[1], t[2], t[3]}};
    // Only the bridge is handed on. Its I2C bus holds the tunnel and the chip targets, so they
    // live on after the unit object is gone.
    return SimSkyletUnit::T3(location, static_cast<bool>(entry["docked"]), receiver, transmitter,
                             static_cast<bool>(entry["bootloader"]))
        .bridge;
}

std::shared_ptr<SimUsbDevice> tx88FromScenario(const NrVariant& entry, NrString* error)
{
    uint32_t location = 0;
    if (!SimBus::scenarioLocation(entry["location"], location))
        return refuse(error, "location must be a number or a port text such as \"1-2.3\"");
    SimCyBridgeConfig bridge;
    // Read straight into the bridge's configuration, so an entry without it keeps the version set
    // there by default.
    if (!scenarioVersion(entry["firmwareVersion"], bridge.version))
        return refuse(error, "firmwareVersion must be four numbers");
    SimMachXO2Config cpld;
    uint8_t v[4] = {1, 0, 0, ' '};
    if (!scenarioVersion(entry["cpldVersion"], v))
        return refuse(error, "cpldVersion must be four numbers");
    cpld.designVersion = {{v[0], v[1], v[2], v[3]}};
    return SimSkyletUnit::TX88(location, bridge, cpld, static_cast<bool>(entry["bootloader"])).bridge;
}

} // namespace

void SimCyBridge::registerScenarioFamilies()
{
    // The bus calls these functions with a scenario entry; they return null for a bad one and put
    // the reason in error.
    SimBus::registerFamily("SkyletT3", t3FromScenario);
    SimBus::registerFamily("SkyletTX88", tx88FromScenario);
}
