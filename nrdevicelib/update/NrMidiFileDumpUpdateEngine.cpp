/*
 * Sends a flash image to a device as a SysEx file dump: a header, numbered packets and an end
 * frame. Call initialize first, as it allocates the frame buffer that StartUpdate insists on. Two
 * threads work together: handleReceive turns incoming messages into entries of a reply queue,
 * while runUpdate arms the queue, sends a frame and waits for the answer. The queue and its event
 * are handled under fReplyLock, and fCancelled overrides whatever the device replies. runUpdate
 * stops the receive thread before it reports the result to the listener.
 */
#include "NrMidiFileDumpUpdateEngine.h"

#include <chrono>
#include <cstring>
#include <exception>

#include "NrSystemMidiMsgPort.h"
#include "NrThreadPool.h"
#include "NrTrace.h"

namespace {

constexpr unsigned char kManufacturer[3] = {0x00, 0x01, 0x0C};
constexpr unsigned kReceiveBufferSize = 128;
// An image outside these two bounds makes the header send return -4, which ends the update before
// the first packet.
constexpr unsigned kMinImage = 64;
constexpr unsigned kMaxImage = 65535;
constexpr unsigned kMaxEncodedCount = 128; // the count byte holds C - 1 in 7 bits
// Shared by all engines of the process; the value 1 makes startReceiveThread fail.
std::atomic<int> gFailThreadStart{0};

// Indexed by the opcode's numeric value, so the order here must follow the enumeration, and a new
// opcode needs its byte at the matching place.
const unsigned char kOpcodeByte[7] = {0x01, 0x02, 0x00, 0x7D, 0x7E, 0x7F, 0x7B};

} // namespace

NrMidiFileDumpUpdateEngine::NrMidiFileDumpUpdateEngine(unsigned int productId, unsigned int maxPacketSize,
                                                       const char* fileName)
    : NrGenericUpdateEngine(productId), fPort(nullptr), fHandshake(false),
      fReplyState(kRQSysExCallbackStatus_NoReply), fReplyPacketId(0), fMaxPacketSize(maxPacketSize),
      fTakenState(kRQSysExCallbackStatus_NoReply), fTakenPacketId(0),
      fReceiveRunning(false), fReceiveAlive(0), fReceiveThread(0),
      fCancelled(false), fLastResult(0), fWaitedMicros(0), fReplyWaits(0)
{
    std::memset(fFileName, 0, sizeof(fFileName));
    // Copies at most one byte less than the array holds; with the memset before it a longer name
    // is cut but still ends in a zero.
    if (fileName)
        std::strncpy(fFileName, fileName, sizeof(fFileName) - 1);
}

NrMidiFileDumpUpdateEngine::~NrMidiFileDumpUpdateEngine()
{
    // Both threads use this object, so it must outlive them. On the update thread itself the wait
    // is left out, because that thread would wait for its own end.
    if (!isUpdateThread())
        waitForEnd(NrThreadPool::kWaitForever);
}

// 1 fails the start of the receive thread, 2 that of the update thread, and another value lets
// both start again.
void NrMidiFileDumpUpdateEngine::failThreadStartForTesting(int which)
{
    gFailThreadStart.store(which);
    NrEngineThread::failStartsForTesting(which == 2);
}

int NrMidiFileDumpUpdateEngine::initialize()
{
    // Encoded data goes out in groups of 8 bytes, so the size has to be a multiple of 8, and its
    // count less one must fit in 7 bits, which allows 128 at most. A size of 128 carries 16 groups
    // of 7 image bytes, 112 in all.
    if (fMaxPacketSize < 8 || fMaxPacketSize > kMaxEncodedCount || fMaxPacketSize % 8 != 0) {
        _NrTrace("NrMidiFileDumpUpdateEngine::initialize() - packet size %u refused\n", fMaxPacketSize);
        return -4;
    }
    if (!fFrame)
        fFrame.reset(new unsigned char[kFrameBufferSize]);
    std::memset(fFrame.get(), 0, kFrameBufferSize);
    return 0;
}

const char* NrMidiFileDumpUpdateEngine::OpcodeName(e_RQSysexOpcode_t opcode)
{
    switch (opcode) {
    case kRQSysexOpcode_FileDumpHeader: return "kRQSysexOpcode_FileDumpHeader";
    case kRQSysexOpcode_FileDumpDataPacket: return "kRQSysexOpcode_FileDumpDataPacket";
    case kRQSysexOpcode_HandshakeWait: return "kRQSysexOpcode_HandshakeWait";
    case kRQSysexOpcode_HandshakeCancel: return "kRQSysexOpcode_HandshakeCancel";
    case kRQSysexOpcode_HandshakeNAK: return "kRQSysexOpcode_HandshakeNAK";
    case kRQSysexOpcode_HandshakeACK: return "kRQSysexOpcode_HandshakeACK";
    case kRQSysexOpcode_HandshakeEOF: return "kRQSysexOpcode_HandshakeEOF";
    default: return "Unknown";
    }
}

// ---------------------------------------------------------------- threads

bool NrMidiFileDumpUpdateEngine::passReceiveGate()
{
    // Holds a new receive thread until startReceiveThread has decided about it. On refusal the
    // thread reports that it has left while holding the lock, and must not touch the engine after
    // that.
    Gate& gate = fReceiveGate;
    std::unique_lock<std::mutex> hold(gate.lock);
    gate.changed.wait(hold, [&] { return gate.state != kGatePending; });
    if (gate.state == kGateOpen)
        return true;
    gate.left = true;
    gate.changed.notify_all();
    return false;
}

bool NrMidiFileDumpUpdateEngine::startReceiveThread()
{
    Gate& gate = fReceiveGate;
    {
        // Reset before create is called, because the new thread can reach the gate before create
        // returns.
        std::lock_guard<std::mutex> hold(gate.lock);
        gate.state = kGatePending;
        gate.left = false;
    }
    if (gFailThreadStart.load() == 1)
        return false;
    unsigned int started = 0;
    bool ok = false;
    try {
        ok = NrThreadPool::sharedInstance()->create(ReceiveProcess, this, &started);
    } catch (...) {
        // Running but not registered: it must let go of the engine first.
        std::unique_lock<std::mutex> hold(gate.lock);
        gate.state = kGateAbandoned;
        gate.changed.notify_all();
        // Waits until the thread has confirmed that it left. Returning sooner would let the engine
        // be destroyed while that thread still stands at its gate.
        gate.changed.wait(hold, [&] { return gate.left; });
        return false;
    }
    if (!ok)
        return false;
    // Stored before the gate opens, so a thread that gets through can already be found by
    // stopReceiveThread.
    fReceiveThread.store(started);
    std::lock_guard<std::mutex> hold(gate.lock);
    gate.state = kGateOpen;
    gate.changed.notify_all();
    return true;
}

int NrMidiFileDumpUpdateEngine::ReceiveProcess(void* engine)
{
    if (engine == nullptr)
        return -1;
    NrMidiFileDumpUpdateEngine* self = static_cast<NrMidiFileDumpUpdateEngine*>(engine);
    if (!self->passReceiveGate())
        return -1;
    return self->handleReceive();
}

void NrMidiFileDumpUpdateEngine::stopReceiveThread()
{
    // The flag ends the loop in handleReceive; cancel and the wait then see the thread out.
    fReceiveStop.store(true);
    fReceiveRunning.store(false);
    // Taking the id and leaving 0 in one step means that only one caller cancels and waits for a
    // given thread. A repeated call finds 0 and does nothing, which lets runUpdate, waitForEnd and
    // StartUpdate all call this.
    const unsigned id = fReceiveThread.exchange(0);
    if (id != 0) {
        NrThreadPool::sharedInstance()->cancel(id);
        NrThreadPool::sharedInstance()->waitForExit(id, NrThreadPool::kWaitForever);
    }
}

bool NrMidiFileDumpUpdateEngine::waitForEnd(unsigned int ms)
{
    // When the update has not ended in time nothing is stopped, and the caller may wait again.
    if (!fThread.waitForEnd(ms))
        return false;
    // The update thread stops the receive thread; this covers a start that
    // never got as far as the update thread.
    stopReceiveThread();
    return true;
}

bool NrMidiFileDumpUpdateEngine::isUpdateThread() const
{
    return fThread.isCurrent();
}

int NrMidiFileDumpUpdateEngine::StartUpdate(void* port, const void* archive, unsigned long archiveLength)
{
    // One update per engine: the arguments are taken and the receive thread
    // started only while no update was started.
    bool receiveStarted = false;
    const int result = fThread.start(this, [&] {
        // Lengths above 32 bits are refused because the archive reader holds the length in a
        // uint32_t and would cut it.
        if (archive == nullptr || archiveLength == 0 || port == nullptr || archiveLength > 0xFFFFFFFFul)
            return -4;
        if (!fFrame)
            return -5;
        data = archive;
        length = archiveLength;
        fPort = static_cast<NrSystemMidiMsgPort*>(port);
        // The flags are cleared before the receive thread exists; doing it afterwards could wipe
        // out what that thread has already set.
        fCancelled.store(false);
        fReceiveRunning.store(false);
        fReceiveStop.store(false);
        if (!startReceiveThread())
            return -1;
        receiveStarted = true;
        // Gives the receive loop time to announce itself so that the first reply finds it running.
        // The number of polls is bounded, and the update goes on even if the loop has not
        // announced itself by then.
        for (unsigned i = 0; i < fTimes.receiveStartPolls && !fReceiveRunning.load(); ++i)
            NrThreadPool::sleep(fTimes.receiveStartPollMs);
        return 0;
    });
    // Nothing is left running when the update cannot go. The start stays
    // taken, so no other start's receive thread is stopped here.
    if (result < 0 && receiveStarted)
        stopReceiveThread();
    return result;
}

int NrMidiFileDumpUpdateEngine::CancelUpdate()
{
    _NrTrace("NrMidiFileDumpUpdateEngine::CancelUpdate() \n");
    // Set before the event is signalled, because a woken waitReply tests this flag to learn why it
    // was woken.
    fCancelled.store(true);
    fReceiveStop.store(true);
    fReceiveRunning.store(false);
    // Gives the receive loop a limited time to leave. The method returns 0 even if the loop is
    // still alive, and it does not wait for the update thread; waitForEnd does that.
    for (unsigned i = 0; i < fTimes.cancelPolls && fReceiveAlive.load() != 0; ++i)
        NrThreadPool::sleep(fTimes.cancelPollMs);
    {
        // State and signal change under the lock, so a wait in progress cannot miss them between
        // its test and its sleep.
        std::lock_guard<std::mutex> hold(fReplyLock);
        setReplyState(kRQSysExCallbackStatus_HostCancel);
        fReplyEvent.signal();
    }
    return 0;
}

int NrMidiFileDumpUpdateEngine::handleReceive()
{
    fReceiveRunning.store(true);
    fReceiveAlive.store(1);
    int exitCode = 0;
    try {
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReceiveBufferSize]);
        while (!fReceiveStop.load()) {
            // With wakeOnInput the thread sleeps until input comes or the poll time is over and
            // then drains the port. Without it, each poll takes one message.
            if (fTimes.wakeOnInput)
                fPort->waitForSysEx(fTimes.receivePollMs);
            else
                NrThreadPool::sleep(fTimes.receivePollMs);
            for (;;) {
                // Cleared for each message so that bytes of a longer earlier one cannot be read as
                // part of this one.
                std::memset(buffer.get(), 0, kReceiveBufferSize);
                const int n = fPort->readSyx(buffer.get(), kReceiveBufferSize);
                if (n <= 0)
                    break;
                const unsigned char* b = buffer.get();
                // Seven bytes are the least that hold the opcode at b[6]. Byte 0 is the start
                // byte, and the comparison covers bytes 1 to 3.
                if (n >= 7 && std::memcmp(b + 1, kManufacturer, 3) == 0) {
                    // The same two fields that prefix writes: for product id 0x00020005 they are 2
                    // and 5.
                    if (b[4] == ((productId >> 16) & 0x7F) && b[5] == (productId & 0x7F)) {
                        // An opcode that is not in the switch stays an error, which the exchanges
                        // answer by cancelling.
                        e_kRQSysExCallbackStatus state = kRQSysExCallbackStatus_ERROR;
                        const char* name = "_ERROR";
                        switch (b[6]) {
                        case 0x7C: state = kRQSysExCallbackStatus_WAIT; name = "_WAIT"; break;
                        case 0x7D: state = kRQSysExCallbackStatus_CANCEL; name = "_CANCEL"; break;
                        case 0x7E: state = kRQSysExCallbackStatus_NAK; name = "_NAK"; break;
                        case 0x7F: state = kRQSysExCallbackStatus_ACK; name = "_ACK"; break;
                        default: break;
                        }
                        const bool withId =
                            state == kRQSysExCallbackStatus_NAK || state == kRQSysExCallbackStatus_ACK;
                        _NrTrace("NrMidiFileDumpUpdateEngine::handleReceive() receive-- kRQSysExCallbackStatus%s \n",
                                 name);
                        // -1 means that the reply carries no packet id. An ACK or NAK too short to
                        // hold one gets 0xFF, which matches no packet because ids end at 127.
                        postReply(state, true, withId ? (n >= 8 ? b[7] : 0xFF) : -1);
                    } else {
                        // Another product's reply only wakes the wait.
                        postReply(kRQSysExCallbackStatus_NoReply, false, -1);
                    }
                }
                // The Part's pace: one message per poll.
                if (!fTimes.wakeOnInput)
                    break;
            }
        }
    } catch (...) {
        // Posted as a cancel from the device so that a waiting exchange ends now and not at its
        // time limit.
        postReply(kRQSysExCallbackStatus_CANCEL, true, -1);
        fReceiveRunning.store(false);
        _NrTrace("NrMidiFileDumpUpdateEngine::handleReceive() - exception caught, receive thread terminating.\n");
        exitCode = kErrUpdaterException;
    }
    // Cleared last, on the normal path and after an exception, because CancelUpdate polls it to
    // see whether the loop is done.
    fReceiveAlive.store(0);
    return exitCode;
}

int NrMidiFileDumpUpdateEngine::handleUpdateProcess()
{
    // A refused gate means that the update does not run, and the listener is told nothing.
    if (!fThread.passGate())
        return -1;
    return runUpdate();
}

int NrMidiFileDumpUpdateEngine::runUpdate()
{
    UpdateProgress(0.0f);
    _NrTrace("update-- NrMidiFileDumpUpdateEngine::handleUpdateProcess() - top\n");
    if (delegate)
        delegate->firmwareUpdateStateChange(kUpdateStarted);

    NrArray<DataInfo> chunks(8);
    // Zeroed because LendSingleImage relies on product id 0 when the archive cannot be read.
    Header header = Header();
    const unsigned char* image = nullptr;
    unsigned char* inflated = nullptr; // only a compressed image has a copy of its own
    unsigned int imageLength = 0;
    int result = 0;
    bool inPackets = false;
    try {
        // The image is either part of the archive or the inflated copy, so both the caller's
        // archive and inflated must live until the last packet has gone.
        if (LendSingleImage(chunks, header, image, imageLength, inflated) < 0)
            throw -1;
        result = HandleFileDumpHeader(imageLength);
        if (result < 0)
            throw result;

        // From here on a failed packet is kept in result and ends the loop instead of being
        // thrown.
        inPackets = true;
        unsigned int packetId = 0;
        unsigned int remaining = imageLength;
        while (result >= 0 && remaining > 0) {
            unsigned int consumed = 0;
            result = HandleFileDumpDataPacket(image, imageLength, remaining, packetId, consumed);
            if (result < 0)
                break;
            // A packet that took nothing would loop for ever.
            if (consumed == 0 || consumed > remaining) {
                result = -5;
                break;
            }
            remaining -= consumed;
            // With 112 image bytes per packet, a 200-byte image reports 0.56 after the first
            // packet and 1.0 after the second.
            UpdateProgress(static_cast<float>(imageLength - remaining) / static_cast<float>(imageLength));
            // The id travels in one 7-bit data byte, so 127 is followed by 0.
            packetId = (packetId + 1) & 0x7F;
        }
        // A cancel that came during the last packet is caught here, before the end frame would
        // tell the device that the dump is complete.
        if (result >= 0 && fCancelled.load())
            result = kErrUpdaterException;
        if (result >= 0) {
            _NrTrace("NrMidiFileDumpUpdateEngine::SendSysExHandshake(%s) packetId %d\n",
                     OpcodeName(kRQSysexOpcode_HandshakeEOF), 0);
            result = HandleFileDumpEOF();
        }
    } catch (int code) {
        result = code;
        if (!inPackets)
            _NrTrace("update-- Update FAILED, NrErr %d\n", result);
    } catch (...) {
        result = -1;
        _NrTrace("update-- Update FAILED, NrErr %d\n", result);
    }
    // A cancel is never reported as a completed update.
    if (result >= 0 && fCancelled.load())
        result = kErrUpdaterException;

    // Done on success and failure alike, before the listener is called, so no reply is being
    // handled once the final state is reported.
    stopReceiveThread();
    delete[] inflated;
    // Stored before the listener is called, so that the listener finds the final value.
    fLastResult.store(result);
    if (delegate)
        delegate->firmwareUpdateStateChange(result < 0 ? kUpdateFailed : kUpdateComplete);
    return result;
}

// ---------------------------------------------------------------- frames

void NrMidiFileDumpUpdateEngine::prefix(unsigned char* out) const
{
    // SysEx data bytes must stay below 0x80, hence the masks: only bits 16 to 22 and 0 to 6 of the
    // product id are sent.
    out[0] = 0xF0;
    out[1] = kManufacturer[0];
    out[2] = kManufacturer[1];
    out[3] = kManufacturer[2];
    out[4] = static_cast<unsigned char>((productId >> 16) & 0x7F);
    out[5] = static_cast<unsigned char>(productId & 0x7F);
}

// Callers treat a negative value as failure and pass other values of SendSysEx through as their
// own result.
int NrMidiFileDumpUpdateEngine::sendFrame(const unsigned char* bytes, unsigned count)
{
    if (fPort == nullptr)
        return -13;
    return fPort->SendSysEx(bytes, count);
}

int NrMidiFileDumpUpdateEngine::PopulateSysExThruOpcode(e_RQSysexOpcode_t opcode, unsigned char* out,
                                                        unsigned int capacity)
{
    if (out == nullptr || capacity < 7)
        return -5;
    // The range test also guards the table index below. The wait opcode is refused because this
    // engine only receives it.
    if (opcode == kRQSysexOpcode_HandshakeWait || opcode < 0 || opcode > kRQSysexOpcode_HandshakeEOF)
        return -4;
    prefix(out);
    out[6] = kOpcodeByte[opcode];
    return 0;
}

int NrMidiFileDumpUpdateEngine::SendSysExFileDumpHeader(const char* name, unsigned int size)
{
    _NrTrace("NrMidiFileDumpUpdateEngine::SendSysExFileDumpHeader() \n");
    const size_t nameLength = name ? std::strlen(name) : 0;
    // The name must be shorter than a packet. The frame then takes 16 bytes plus the name, which
    // stays within the part cleared below, 144 bytes for the largest packet size.
    if (nameLength >= fMaxPacketSize || size < kMinImage || size > kMaxImage)
        return -4;
    if (!fFrame)
        return -5;
    unsigned char* f = fFrame.get();
    std::memset(f, 0, fMaxPacketSize + 16);
    PopulateSysExThruOpcode(kRQSysexOpcode_FileDumpHeader, f, kFrameBufferSize);
    f[7] = 'B';
    f[8] = 'I';
    f[9] = 'N';
    f[10] = ' ';
    // The size goes out in four groups of 7 bits, lowest first. 1000 is 7 * 128 + 104, so the
    // bytes are 104, 7, 0, 0.
    f[11] = static_cast<unsigned char>(size & 0x7F);
    f[12] = static_cast<unsigned char>((size >> 7) & 0x7F);
    f[13] = static_cast<unsigned char>((size >> 14) & 0x7F);
    f[14] = static_cast<unsigned char>((size >> 21) & 0x7F);
    if (nameLength)
        std::memcpy(f + 15, name, nameLength);
    f[15 + nameLength] = 0xF7;
    return sendFrame(f, static_cast<unsigned>(16 + nameLength));
}

// Packs 8-bit image bytes into 7-bit SysEx bytes, as many as one packet holds, and reports in
// consumed how many image bytes that took. consumed is set before the send, so it says nothing
// about whether the send worked.
int NrMidiFileDumpUpdateEngine::SendSysExFileDumpDataPacket(const unsigned char* source, unsigned int remaining,
                                                            unsigned int packetId, unsigned int& consumed)
{
    _NrTrace("NrMidiFileDumpUpdateEngine::SendSysExFileDumpDataPacket() \n");
    consumed = 0;
    if (source == nullptr || remaining == 0 || packetId > 127)
        return -4;
    if (!fFrame)
        return -5;
    unsigned char* f = fFrame.get();
    PopulateSysExThruOpcode(kRQSysexOpcode_FileDumpDataPacket, f, kFrameBufferSize);
    f[7] = static_cast<unsigned char>(packetId);
    unsigned char* encoded = f + 9;
    unsigned count = 0;
    unsigned high = 0;
    unsigned taken = 0;
    while (taken < remaining && count < fMaxPacketSize) {
        // Each group of eight opens with a byte that collects the top bits of the up to seven
        // bytes after it. As the packet size is a multiple of 8, a full packet never ends on such
        // a byte alone.
        if (count % 8 == 0) {
            high = count;
            encoded[count++] = 0;
        }
        const unsigned char b = source[taken++];
        const unsigned k = count - high - 1;
        // The first byte of a group puts its top bit in bit 6, the seventh in bit 0. For 81 02 FF
        // (hex) the collecting byte becomes 40 + 10 = 50, followed by 01 02 7F.
        encoded[high] = static_cast<unsigned char>(encoded[high] | ((b >> 7) << (6 - k)));
        encoded[count++] = static_cast<unsigned char>(b & 0x7F);
    }
    unsigned char checksum = 0;
    // Covers only the encoded bytes, not the packet id or the count. It stays below 0x80 because
    // they do; for 50 01 02 7F (hex) it is 2C.
    for (unsigned i = 0; i < count; ++i)
        checksum ^= encoded[i];
    // Less one so that a full packet of 128 fits in 7 bits. The four encoded bytes of the example
    // send 3 here and make a frame of 15 bytes.
    f[8] = static_cast<unsigned char>(count - 1);
    f[9 + count] = checksum;
    f[10 + count] = 0xF7;
    consumed = taken;
    return sendFrame(f, count + 11);
}

int NrMidiFileDumpUpdateEngine::SendSysExHandshake(e_RQSysexOpcode_t opcode, unsigned int packetId)
{
    // Relies on the handshake opcodes from cancel to end of file being neighbours in the
    // enumeration.
    if (opcode < kRQSysexOpcode_HandshakeCancel || opcode > kRQSysexOpcode_HandshakeEOF || packetId > 127)
        return -4;
    _NrTrace("NrMidiFileDumpUpdateEngine::SendSysExHandshake(%s) packetId %d\n", OpcodeName(opcode),
             static_cast<int>(packetId));
    unsigned char frame[9];
    PopulateSysExThruOpcode(opcode, frame, sizeof(frame));
    frame[7] = static_cast<unsigned char>(packetId);
    frame[8] = 0xF7;
    return sendFrame(frame, sizeof(frame));
}

// Sends the end frame with packet id 0 and waits for no answer, so a successful send completes the
// update.
int NrMidiFileDumpUpdateEngine::HandleFileDumpEOF()
{
    unsigned char frame[9];
    PopulateSysExThruOpcode(kRQSysexOpcode_HandshakeEOF, frame, sizeof(frame));
    frame[7] = 0;
    frame[8] = 0xF7;
    return sendFrame(frame, sizeof(frame));
}

int NrMidiFileDumpUpdateEngine::CancelTheHandshake()
{
    // After a host cancel nothing more is sent to the device. Callers ignore the result of this
    // method and return their own error code.
    if (fCancelled.load() || replyState() == kRQSysExCallbackStatus_HostCancel)
        return 0;
    return SendSysExHandshake(kRQSysexOpcode_HandshakeCancel, 0);
}

// ---------------------------------------------------------------- exchanges

void NrMidiFileDumpUpdateEngine::postReply(e_kRQSysExCallbackStatus state, bool setState, int packetId)
{
    // Called from the receive thread. State, queue and event change under one lock, so waitReply
    // sees them together.
    std::lock_guard<std::mutex> hold(fReplyLock);
    if (packetId >= 0)
        fReplyPacketId.store(static_cast<uint8_t>(packetId));
    // A host cancel is final; a late reply does not undo it.
    if (setState && !fCancelled.load())
        setReplyState(state);
    // An exchange looks at its first two replies at most: later ones of the
    // same exchange are never taken and need no room.
    if (fReplies.size() < kReplyQueueSize)
        fReplies.push_back(Reply{setState ? state : kRQSysExCallbackStatus_NoReply, packetId});
    fReplyEvent.signal();
}

// Before each send: what came before belongs to an earlier exchange.
void NrMidiFileDumpUpdateEngine::armReply()
{
    // Must run before the send: afterwards it could throw away a quick answer to that very frame.
    std::lock_guard<std::mutex> hold(fReplyLock);
    setReplyState(kRQSysExCallbackStatus_NoReply);
    fReplies.clear();
    // A host cancel that came first still ends the wait at once.
    if (!fCancelled.load())
        fReplyEvent.reset();
}

// 1 when a reply posted since the wait was armed came within ms, 0 on
// time-out; fTakenState holds what it brought. Replies are taken one at a
// time in the order they came, so a wait after a WAIT takes the reply that
// followed it, even when both came together. The state a host cancel left
// stands over any reply.
int NrMidiFileDumpUpdateEngine::waitReply(unsigned ms)
{
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + std::chrono::milliseconds(ms);
    bool taken = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(fReplyLock);
            // Looked at before the queue, so replies that came ahead of a cancel are no longer
            // acted on.
            if (fCancelled.load()) {
                setReplyState(kRQSysExCallbackStatus_HostCancel);
                fTakenState = kRQSysExCallbackStatus_HostCancel;
                taken = true;
                break;
            }
            if (!fReplies.empty()) {
                const Reply reply = fReplies.front();
                fReplies.pop_front();
                fTakenState = reply.state;
                if (reply.packetId >= 0)
                    fTakenPacketId = static_cast<uint8_t>(reply.packetId);
                taken = true;
                break;
            }
            // Nothing waits: only a new post may end the wait.
            fReplyEvent.reset();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        // The cast rounds down, so one millisecond is added: 0.4 ms left would otherwise become a
        // wait of 0 and make the loop spin until the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        fReplyEvent.wait(static_cast<unsigned>(left));
    }
    if (!taken)
        fTakenState = kRQSysExCallbackStatus_NoReply;
    fWaitedMicros += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count());
    ++fReplyWaits;
    // Called on the waiting thread with fReplyLock released, so the hook may itself post a reply.
    if (fReplyHook)
        fReplyHook(fTakenState);
    return taken ? 1 : 0;
}

// Announces the dump and finds out whether the device answers. fHandshake records this for the
// packets: when it is false, their missing replies are not errors.
int NrMidiFileDumpUpdateEngine::HandleFileDumpHeader(unsigned int size)
{
    if (fCancelled.load())
        return -5;
    armReply();
    const int sent = SendSysExFileDumpHeader(fFileName, size);
    if (sent < 0)
        return sent;
    // Silence is accepted: the result of the send is returned, and the dump goes on without
    // handshake.
    if (!waitReply(fTimes.headerReplyMs)) {
        setReplyState(kRQSysExCallbackStatus_NoReply);
        fHandshake = false;
        return sent;
    }
    switch (fTakenState) {
    case kRQSysExCallbackStatus_WAIT:
        fHandshake = true;
        // After a WAIT the device gets one more period, and only an ACK lets the dump begin.
        if (!waitReply(fTimes.afterWaitMs)) {
            CancelTheHandshake();
            return -1;
        }
        if (fTakenState == kRQSysExCallbackStatus_ACK)
            return sent;
        CancelTheHandshake();
        return -5;
    case kRQSysExCallbackStatus_ACK:
        fHandshake = true;
        return sent;
    // A reply meant for another product ends the wait with this state and is treated like silence.
    case kRQSysExCallbackStatus_NoReply:
        fHandshake = false;
        return sent;
    // A NAK, a cancel from either side or an unknown opcode ends the update here.
    default:
        fHandshake = false;
        CancelTheHandshake();
        return -5;
    }
}

// Sends one packet and settles its outcome before the next one: 0 or more lets runUpdate go on by
// consumed bytes, a negative value ends the dump.
int NrMidiFileDumpUpdateEngine::HandleFileDumpDataPacket(const unsigned char* image, unsigned int imageLength,
                                                         unsigned int remaining, unsigned int packetId,
                                                         unsigned int& consumed)
{
    consumed = 0;
    if (fCancelled.load()) {
        _NrTrace("NrMidiFileDumpUpdateEngine::HandleFileDumpDataPacket() noting NRERR_DEVLIB_UPDATER_EXCEPTION \n");
        return kErrUpdaterException;
    }
    if (image == nullptr || remaining == 0 || remaining > imageLength)
        return -4;
    // Counted back from the end of the image: with 1000 bytes in total and 776 remaining, the
    // packet starts at offset 224.
    const unsigned char* packet = image + imageLength - remaining;
    armReply();
    const int sent = SendSysExFileDumpDataPacket(packet, remaining, packetId, consumed);
    if (sent < 0)
        return sent;

    if (!waitReply(fTimes.packetReplyMs)) {
        setReplyState(kRQSysExCallbackStatus_NoReply);
        // Without handshake the wait only spaces the packets out, and 0 counts as success because
        // consumed is already set. With handshake the missing reply is an error.
        if (!fHandshake)
            return 0;
        CancelTheHandshake();
        return -9207;
    }
    e_kRQSysExCallbackStatus state = fTakenState;
    if (state == kRQSysExCallbackStatus_WAIT) {
        if (!waitReply(fTimes.afterWaitMs)) {
            CancelTheHandshake();
            return -9207;
        }
        state = fTakenState;
        if (state == kRQSysExCallbackStatus_HostCancel) {
            _NrTrace("NrMidiFileDumpUpdateEngine::HandleFileDumpDataPacket() noting NRERR_DEVLIB_UPDATER_EXCEPTION \n");
            return kErrUpdaterException;
        }
        // Only an ACK gets from here to the switch below; a NAK after a WAIT is not answered by
        // sending again.
        if (state != kRQSysExCallbackStatus_ACK) {
            CancelTheHandshake();
            return -5;
        }
    }
    switch (state) {
    case kRQSysExCallbackStatus_ACK:
        // An ACK for another id means that both sides no longer agree on the position in the dump,
        // so it is cancelled.
        if (fTakenPacketId == packetId)
            return sent;
        CancelTheHandshake();
        return -9206;
    case kRQSysExCallbackStatus_NAK: {
        const unsigned replyId = fTakenPacketId;
        _NrTrace("NrMidiFileDumpUpdateEngine::HandleFileDumpDataPacket() device NAK'd packetId %d, "
                 "sysExCallbackPacketId %d \n",
                 static_cast<int>(packetId), static_cast<int>(replyId));
        if (replyId != packetId) {
            CancelTheHandshake();
            return -9206;
        }
        // Up to two repeats with the same id and the same bytes, so the consumed value of the
        // first send still holds. Each repeat arms the queue again, or the old NAK's successors
        // could be taken for its answer.
        for (int resend = 1; resend <= 2; ++resend) {
            armReply();
            unsigned again = 0;
            const int r = SendSysExFileDumpDataPacket(packet, remaining, packetId, again);
            if (r < 0)
                return r;
            if (!waitReply(fTimes.resendReplyMs)) {
                setReplyState(kRQSysExCallbackStatus_NoReply);
                CancelTheHandshake();
                return -5;
            }
            const e_kRQSysExCallbackStatus answer = fTakenState;
            if (answer == kRQSysExCallbackStatus_ACK)
                return r;
            if (answer == kRQSysExCallbackStatus_HostCancel) {
                _NrTrace("NrMidiFileDumpUpdateEngine::HandleFileDumpDataPacket() noting "
                         "NRERR_DEVLIB_UPDATER_EXCEPTION \n");
                return kErrUpdaterException;
            }
            // Another NAK leads to the next repeat. Other answers leave the loop, and like a NAK
            // to the last repeat they end in a cancel and -5.
            if (answer != kRQSysExCallbackStatus_NAK)
                break;
        }
        CancelTheHandshake();
        return -5;
    }
    // Another product's reply was taken, so the outcome is the same as for a time-out.
    case kRQSysExCallbackStatus_NoReply:
        if (!fHandshake)
            return 0;
        CancelTheHandshake();
        return -9207;
    case kRQSysExCallbackStatus_HostCancel:
        _NrTrace("NrMidiFileDumpUpdateEngine::HandleFileDumpDataPacket() noting NRERR_DEVLIB_UPDATER_EXCEPTION \n");
        return kErrUpdaterException;
    // Reached for a cancel from the device or an unknown opcode; a WAIT has been resolved above.
    default:
        CancelTheHandshake();
        return -5;
    }
}
