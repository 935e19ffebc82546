/*
 * Plays a USB device that takes a firmware dump over MIDI system exclusive frames. The service
 * delivers each frame to midiFromHost, which records it and passes it to handleFrame; data packets
 * go on to handleDataPacket, which collects the decoded bytes until the end frame makes them the
 * flash contents. Replies are queued under fLock and flushed once the frame is handled. The
 * configuration injects refusals, delays, wrong replies and disappearance at chosen packets, and
 * the functions at the end build devices from scenario entries.
 */
#include "SimMidiDevice.h"

#include <cstring>

#include "SimBus.h"

namespace {

const unsigned char kManufacturer[3] = {0x00, 0x01, 0x0C};
const unsigned char kIdentityRequest[6] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};

// The host's frames use header, data, end and cancel; the device answers with wait, cancel, NAK
// and ACK. All values stay below 0x80, as bytes inside a system exclusive message must.
enum Opcode : unsigned char {
    kHeader = 0x01,
    kData = 0x02,
    kEof = 0x7B,
    kWait = 0x7C,
    kCancel = 0x7D,
    kNak = 0x7E,
    kAck = 0x7F,
};

void appendText(std::vector<unsigned char>& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

} // namespace

// The service is kept as a plain pointer and used again in the destructor, so it must outlive the
// device. Endpoints are added last, when the other members are ready for a delivery.
SimMidiDevice::SimMidiDevice(Model model, uint32_t locationId, SimMidiService* service,
                             const SimMidiDeviceConfig& config)
    : SimUsbDevice(kVendorId, usbProduct(model), locationId, midiName(model)), fModel(model), fService(service),
      fConfig(config), fBus(nullptr), fEndpoints(0), fExpected(0), fInDump(false), fComplete(false), fAccepted(0),
      fNaksSent(0), fCancels(0)
{
    fEndpoints = fService->addEndpoints(midiName(model), midiName(model), this);
}

SimMidiDevice::~SimMidiDevice()
{
    int id;
    {
        // The id is taken under the lock but the removal runs outside it: a delivery under way
        // needs fLock to finish, and waiting for it with the lock held would deadlock.
        std::lock_guard<std::mutex> hold(fLock);
        id = fEndpoints;
        fEndpoints = 0;
    }
    // Waits for a delivery to this device that is under way.
    if (id)
        fService->removeEndpoints(id);
}

SimMidiDeviceConfig SimMidiDevice::config()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fConfig;
}

void SimMidiDevice::setConfig(const SimMidiDeviceConfig& config)
{
    std::lock_guard<std::mutex> hold(fLock);
    fConfig = config;
}

void SimMidiDevice::setBus(SimBus* bus)
{
    std::lock_guard<std::mutex> hold(fLock);
    fBus = bus;
}

// Clearing fEndpoints first makes later frames and queued replies fall away. A dump in progress is
// abandoned, while the flash and configuration survive for comeBack. The service and the bus are
// called without fLock, and a second call finds no id and skips the removal.
void SimMidiDevice::vanish()
{
    int id;
    SimBus* bus;
    {
        std::lock_guard<std::mutex> hold(fLock);
        id = fEndpoints;
        fEndpoints = 0;
        bus = fBus;
        fInDump = false;
    }
    if (id)
        fService->removeEndpoints(id);
    if (bus)
        bus->unplug(locationId());
    else
        setAttached(false);
}

void SimMidiDevice::comeBack()
{
    SimBus* bus;
    {
        std::lock_guard<std::mutex> hold(fLock);
        // Already present, so a second set of endpoints is not added.
        if (fEndpoints)
            return;
        fEndpoints = fService->addEndpoints(midiName(fModel), midiName(fModel), this);
        bus = fBus;
    }
    // The endpoints are up before the bus reports the arrival.
    if (bus)
        bus->plug(shared_from_this());
    else
        setAttached(true);
}

std::vector<unsigned char> SimMidiDevice::flash()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fFlash;
}

std::string SimMidiDevice::fileName()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fFileName;
}

bool SimMidiDevice::updateComplete()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fComplete;
}

std::vector<std::vector<unsigned char>> SimMidiDevice::framesFromHost()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fFrames;
}

unsigned SimMidiDevice::cancelsReceived()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fCancels;
}

unsigned SimMidiDevice::dataPackets()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fAccepted;
}

bool SimMidiDevice::present()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fEndpoints != 0;
}

// Undoes the packing of 8-bit data into 7-bit bytes. Each group of up to eight starts with a byte
// holding the top bits of the next seven, bit 6 for the first of them: 40 01 02 decodes to 81 02.
// A full 128 encoded bytes give 112, and a short last group is decoded as far as it goes.
std::vector<unsigned char> SimMidiDevice::decode7bit(const unsigned char* encoded, unsigned count)
{
    std::vector<unsigned char> out;
    for (unsigned group = 0; group < count; group += 8) {
        const unsigned char high = encoded[group];
        for (unsigned k = 0; k < 7 && group + 1 + k < count; ++k) {
            const unsigned char top = static_cast<unsigned char>((high >> (6 - k)) & 1);
            out.push_back(static_cast<unsigned char>(encoded[group + 1 + k] | (top << 7)));
        }
    }
    return out;
}

// Called with fLock held: queued until the frame in hand is handled.
void SimMidiDevice::sendToHost(const std::vector<unsigned char>& bytes)
{
    fOutgoing.push_back(bytes);
}

// Called with fLock held; the service only queues.
void SimMidiDevice::flushToHost()
{
    std::vector<std::vector<unsigned char>> out;
    // The swap empties the queue even when the device is gone, so stale replies are dropped and do
    // not turn up after comeBack.
    out.swap(fOutgoing);
    if (!fEndpoints || out.empty())
        return;
    // Joins the queued frames into a single message, so the host has to find the frame boundaries
    // itself.
    if (fConfig.repliesTogether) {
        std::vector<unsigned char> all;
        for (const auto& bytes : out)
            all.insert(all.end(), bytes.begin(), bytes.end());
        fService->sendToHost(fEndpoints, all, fConfig.splitReplies);
        return;
    }
    for (const auto& bytes : out)
        fService->sendToHost(fEndpoints, bytes, fConfig.splitReplies);
}

void SimMidiDevice::reply(unsigned char opcode, unsigned char packetId, bool otherProduct)
{
    const uint32_t product = fModel == kTrevoViDEV ? 0x00110003 : 0x00210003;
    unsigned char p1 = static_cast<unsigned char>((product >> 16) & 0x7F);
    unsigned char p2 = static_cast<unsigned char>(product & 0x7F);
    // Only the first product byte differs between the models, 0x11 against 0x21, so swapping it
    // makes the reply look like the other model's.
    if (fConfig.repliesAsOtherProduct || otherProduct)
        p1 = fModel == kTrevoViDEV ? 0x21 : 0x11;
    sendToHost({0xF0, kManufacturer[0], kManufacturer[1], kManufacturer[2], p1, p2, opcode, packetId, 0xF7});
}

void SimMidiDevice::midiFromHost(const std::vector<unsigned char>& f)
{
    bool leave = false;
    {
        std::lock_guard<std::mutex> hold(fLock);
        if (!fEndpoints)
            return;
        // Recorded before it is judged, so framesFromHost also shows frames the device ignores.
        fFrames.push_back(f);
        leave = handleFrame(f);
        flushToHost();
    }
    // vanish takes fLock itself, so it must wait until the block above has released it. Replies
    // queued for the frame have been flushed by then.
    if (leave)
        vanish();
}

// Called with fLock held.
bool SimMidiDevice::handleFrame(const std::vector<unsigned char>& f)
{
    // An identity request can draw two replies, the identity and then the status, each switched on
    // separately. With both off the device stays silent.
    if (f.size() == sizeof(kIdentityRequest) && std::memcmp(f.data(), kIdentityRequest, f.size()) == 0) {
        if (fConfig.answersIdentity)
            sendToHost({0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x00, 0x01, 0x0C, 0x01, 0x00, 0x03, 0x00, 0x01, 0x02,
                        0x03, 0x04, 0xF7});
        if (fConfig.answersStatus) {
            unsigned char pb = productByte(fModel);
            if (fConfig.statusOfOtherModel)
                pb = fModel == kTrevoViDEV ? 0x21 : 0x11;
            std::vector<unsigned char> status = {0xF0, 0x00, 0x01, 0x0C, pb, 0x03, 0x00, 0x00, 0x06, 0x02};
            appendText(status, fConfig.firstName);
            appendText(status, fConfig.firstVersion);
            appendText(status, fConfig.secondName);
            appendText(status, fConfig.secondVersion);
            status.push_back(0xF7);
            sendToHost(status);
        }
        return false;
    }
    // Nine bytes is the shortest frame accepted: start byte, three manufacturer bytes, two product
    // bytes, opcode, one more byte and F7. This keeps f[6] to f[8] readable below. Frames for the
    // other model are ignored without a reply.
    const unsigned char pb1 = fModel == kTrevoViDEV ? 0x11 : 0x21;
    if (f.size() < 9 || f[0] != 0xF0 || std::memcmp(f.data() + 1, kManufacturer, 3) != 0 || f[4] != pb1 ||
        f[5] != 0x03 || f.back() != 0xF7)
        return false;
    switch (f[6]) {
    case kHeader: {
        // F0 prefix(5) 01 "BIN " size(4 x 7 bits) name F7
        if (f.size() < 16 || std::memcmp(f.data() + 7, "BIN ", 4) != 0)
            return false;
        // The size comes in 7-bit pieces, least significant first: 00 08 00 00 means 8 << 7 = 1024
        // decoded bytes.
        fExpected = static_cast<uint32_t>(f[11]) | static_cast<uint32_t>(f[12]) << 7 |
                    static_cast<uint32_t>(f[13]) << 14 | static_cast<uint32_t>(f[14]) << 21;
        fFileName.assign(f.begin() + 15, f.end() - 1);
        // A header restarts the transfer even in the middle of a dump. fFlash keeps the previous
        // image until a new one is complete.
        fReceiving.clear();
        fInDump = true;
        fComplete = false;
        fAccepted = 0;
        fNaksSent = 0;
        if (fConfig.handshake) {
            if (fConfig.waitBeforeHeaderAck)
                reply(kWait, 0);
            reply(kAck, 0);
        }
        return false;
    }
    case kData:
        if (!fInDump)
            return false;
        // Counts accepted packets, so 0 means leaving at the first one. The packet is neither
        // stored nor answered; returning true makes midiFromHost call vanish. A negative setting
        // turns this off.
        if (fConfig.vanishAtPacket >= 0 && fAccepted == static_cast<unsigned>(fConfig.vanishAtPacket))
            return true;
        handleDataPacket(f);
        return false;
    case kEof:
        // The decoded length must equal the announced size exactly. Otherwise the old flash stays
        // and fComplete remains false; either way the dump ends and no reply is sent.
        if (fInDump && fReceiving.size() == fExpected) {
            fFlash = fReceiving;
            fComplete = true;
            // The status reply reads secondVersion, so the next identity request shows the new
            // version.
            if (!fConfig.versionAfterUpdate.empty())
                fConfig.secondVersion = fConfig.versionAfterUpdate;
        }
        fInDump = false;
        return false;
    case kCancel:
        ++fCancels;
        fInDump = false;
        return false;
    default:
        return false;
    }
}

// Called with fLock held.
void SimMidiDevice::handleDataPacket(const std::vector<unsigned char>& f)
{
    const unsigned char id = f[7];
    const unsigned count = static_cast<unsigned>(f[8]) + 1;
    // The index, from 0, of the packet now awaited. It moves on only when a packet is accepted, so
    // a resend meets the same configured case again.
    const int at = static_cast<int>(fAccepted);
    // Nine bytes precede the encoded data, and the checksum and F7 follow. A count byte of 7F
    // means 128 encoded bytes and a frame of 139. A nine-byte frame has F7 in the count's place
    // and fails here, before the data is indexed.
    if (f.size() != count + 11) {
        if (fConfig.handshake)
            reply(kNak, id);
        return;
    }
    // XOR over the bytes as encoded, without the id and count: 01 and 02 give 03.
    unsigned char checksum = 0;
    for (unsigned i = 0; i < count; ++i)
        checksum ^= f[9 + i];
    // Ids are seven bits wide and wrap, so packet 128 carries id 0. Repeating an already accepted
    // packet therefore gets a NAK and is not stored twice.
    const bool expectedId = id == (fAccepted & 0x7F);
    if (checksum != f[9 + count] || !expectedId) {
        if (fConfig.handshake)
            reply(kNak, id);
        return;
    }
    // Nothing is counted, so every resend of this packet meets silence too.
    if (at == fConfig.silentPacket)
        return;
    if (at == fConfig.cancelPacket) {
        reply(kCancel, id);
        fInDump = false;
        return;
    }
    // fNaksSent limits this to the first attempt; the resend passes.
    if (at == fConfig.waitThenNakPacket && fNaksSent == 0) {
        ++fNaksSent;
        reply(kWait, id);
        reply(kNak, id);
        return;
    }
    // With nakCount at 2, the first two sends are refused and the third is accepted. Acceptance
    // resets fNaksSent for the next packet.
    if (at == fConfig.nakPacket && fNaksSent < fConfig.nakCount) {
        ++fNaksSent;
        reply(kNak, id);
        return;
    }
    std::vector<unsigned char> data = decode7bit(f.data() + 9, count);
    fReceiving.insert(fReceiving.end(), data.begin(), data.end());
    ++fAccepted;
    fNaksSent = 0;
    if (!fConfig.handshake)
        return;
    if (at == fConfig.waitThenAckPacket)
        reply(kWait, id);
    // Queued ahead of the genuine ACK, so the host sees the other product's reply first.
    if (at == fConfig.foreignThenAckPacket)
        reply(kAck, id, true);
    // Names the packet before this one, modulo 128: id 5 is answered with 4 and id 0 with 127. The
    // data has been accepted all the same, so a resend would get a NAK for its id.
    if (at == fConfig.wrongIdPacket)
        reply(kAck, static_cast<unsigned char>((id + 127) & 0x7F));
    else
        reply(kAck, id);
}

namespace {

// Returns null for a bad entry and describes the problem in error when the caller supplied one.
std::shared_ptr<SimUsbDevice> scenarioDevice(SimMidiDevice::Model model, const NrVariant& entry, NrString* error)
{
    uint32_t location = 0;
    if (!SimBus::scenarioLocation(entry["location"], location)) {
        if (error)
            *error = "location must be a number or a port text such as \"1-2.3\"";
        return nullptr;
    }
    SimMidiDeviceConfig config;
    struct Text {
        const char* key;
        std::string* field;
    };
    const Text texts[] = {{"firstName", &config.firstName},
                          {"firstVersion", &config.firstVersion},
                          {"secondName", &config.secondName},
                          {"secondVersion", &config.secondVersion},
                          {"versionAfterUpdate", &config.versionAfterUpdate}};
    // Texts that are left out keep their defaults. Four status texts of 24 bytes with their
    // closing zeros make 100, and ten leading bytes and F7 bring the reply to 111.
    // versionAfterUpdate has the same limit because it later replaces secondVersion.
    for (const Text& t : texts) {
        const NrVariant& v = entry[t.key];
        if (v.isEmpty())
            continue;
        // The status reply carries at most 128 bytes.
        if (v.getType() != kNrVariantString || !v.getString() || v.getString()->getByteLength() > 24) {
            if (error)
                error->formatString("%s must be a text of at most 24 bytes", t.key);
            return nullptr;
        }
        *t.field = v.getString()->getChars();
    }
    if (!entry["handshake"].isEmpty())
        config.handshake = static_cast<bool>(entry["handshake"]);
    if (!entry["answersIdentity"].isEmpty())
        config.answersIdentity = static_cast<bool>(entry["answersIdentity"]);
    config.waitBeforeHeaderAck = static_cast<bool>(entry["waitBeforeHeaderAck"]);
    // Shared ownership is required, as comeBack calls shared_from_this.
    return std::make_shared<SimMidiDevice>(model, location, SimMidiService::scenarioService(), config);
}

std::shared_ptr<SimUsbDevice> trevoFromScenario(const NrVariant& entry, NrString* error)
{
    return scenarioDevice(SimMidiDevice::kTrevoViDEV, entry, error);
}

std::shared_ptr<SimUsbDevice> quarionControlFromScenario(const NrVariant& entry, NrString* error)
{
    return scenarioDevice(SimMidiDevice::kQuarionControl, entry, error);
}

} // namespace

// A missing, non-text or unknown family falls through to the Trevo model.
std::shared_ptr<SimUsbDevice> SimMidiDevice::fromScenario(const NrVariant& entry, NrString* error)
{
    const NrVariant& family = entry["family"];
    if (family.getType() == kNrVariantString && family.getString() &&
        std::strcmp(family.getString()->getChars(), "QuarionControl") == 0)
        return quarionControlFromScenario(entry, error);
    return trevoFromScenario(entry, error);
}

void SimMidiDevice::registerScenarioFamily()
{
    SimBus::registerFamily("Trevo", trevoFromScenario);
    SimBus::registerFamily("QuarionControl", quarionControlFromScenario);
}
