/*
 * Carries system-exclusive and short MIDI messages between a device's port and the system's MIDI
 * service. initializeForPlatform() makes the client, finds both endpoints by name and builds a
 * port object for each; open() then starts capture and opens the output. Incoming packets run on
 * the service's thread through parseLocked() into ProcSysexMessage() or ProcMidiEvent(), which
 * fill two rings under fBufferLock, and readSyx() takes whole messages out. Sending goes straight
 * to the output port and waits for the service's completion for system-exclusive only. The port
 * objects borrow the client's pointer, so the client has to outlive them.
 */
#include "NrSystemMidiMsgPort.h"

#include <cstring>
#include <new>
#include <string>

#include "NrThreadPool.h"
#include "NrTrace.h"

namespace {

constexpr int kErrStorage = -2;
constexpr int kErrSendBusy = -9400;
constexpr int kErrNoEndpoints = -9403;
constexpr int kErrPortCreate = -9404;
constexpr int kErrPortDispose = -9405;
constexpr int kErrBadEvent = -9408;
constexpr int kErrConnect = -9410;
constexpr int kErrRingFull = -9411;
constexpr int kErrNoInput = -9412;
constexpr int kErrSend = -9413;
constexpr int kErrSendTimeout = -9414;
constexpr unsigned kMaxNameBytes = 126;

std::string cutName(const NrString& name)
{
    std::string text(name.getChars());
    if (text.size() > kMaxNameBytes) {
        // text[n] is the first byte cut off. If a two-byte character lies at 125 and 126,
        // text[126] is a continuation byte, so n falls to 125 and the whole character goes.
        size_t n = kMaxNameBytes;
        // Back off to the start of a character.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
        text.resize(n);
    }
    return text;
}

NrString endpointName(NrMidiClient* client, bool source, int index)
{
    if (client == nullptr || index < 0)
        return NrString();
    NrString device, endpoint;
    bool read = source ? client->sourceNames(static_cast<unsigned>(index), device, endpoint)
                       : client->destinationNames(static_cast<unsigned>(index), device, endpoint);
    if (!read)
        return NrString();
    return NrMidiEndpointName(device, endpoint);
}

} // namespace

NrString NrMidiEndpointName(const NrString& deviceName, const NrString& endpointName)
{
    std::string device = cutName(deviceName);
    std::string endpoint = cutName(endpointName);
    std::string name = device;
    // The cut names are compared: "Unit" and "Port 1" give "Unit:Port 1", "Unit" twice gives
    // "Unit", and an empty device name gives "Port 1" without the colon.
    if (!endpoint.empty() && endpoint != device) {
        if (!device.empty())
            name += ":";
        name += endpoint;
    }
    return NrString(name.c_str());
}

// Only traces and ignores its context, so it touches no port state from the service's thread.
void MidiSysNotify(int32_t notification, void*)
{
    switch (notification) {
    case kNrMidiSetupChanged:
        _NrTrace("MidiSysNotify() : kMIDIMsgSetupChanged RECEIVED \n");
        break;
    case kNrMidiObjectAdded:
        _NrTrace("MidiSysNotify() : kMIDIMsgObjectAdded RECEIVED \n");
        break;
    case kNrMidiObjectRemoved:
        _NrTrace("MidiSysNotify() : kMIDIMsgObjectRemoved RECEIVED \n");
        break;
    case kNrMidiPropertyChanged:
        _NrTrace("MidiSysNotify() : kMIDIMsgPropertyChanged RECEIVED \n");
        break;
    case kNrMidiThruConnectionsChanged:
        _NrTrace("MidiSysNotify() : kMIDIMsgThruConnectionsChanged RECEIVED \n");
        break;
    case kNrMidiSerialPortOwnerChanged:
        _NrTrace("MidiSysNotify() : kMIDIMsgSerialPortOwnerChanged RECEIVED \n");
        break;
    default:
        _NrTrace("MidiSysNotify() : unknown RECEIVED \n");
        break;
    }
}

// ---------------------------------------------------------------- packetizer

NrMIDIPacketizer::NrMIDIPacketizer(uint32_t size)
    : fRing(new unsigned char[size ? size : 1]), fSize(size ? size : 1), fWrite(0), fStart(-1), fRead(0)
{
    // A size of 0 has been raised to 1, so that the modulo by fSize stays defined; store() then
    // refuses each byte.
    std::memset(fRing.get(), 0, fSize);
}

void NrMIDIPacketizer::Reset()
{
    fWrite = 0;
    fStart = -1;
    fRead = 0;
}

// fWrite and fRead count up without wrapping, and only the index into fRing is reduced. With fSize
// 8 and fRead 5, a write at 12 is refused because 12 - 5 + 1 reaches 8: seven bytes are the most
// it holds.
bool NrMIDIPacketizer::store(unsigned char b)
{
    // One byte stays free, so that a full ring and an empty one differ.
    if (fWrite - fRead + 1 >= fSize)
        return false;
    fRing[fWrite % fSize] = b;
    ++fWrite;
    return true;
}

// Appends the bytes of system-exclusive messages to the ring and lists in completed the ring index
// of each message finished by this call. fStart holds the start of the unfinished message between
// calls, or -1, so a message may arrive in pieces. False means the ring is full, with the bytes
// before that point already taken; the caller has to reset.
bool NrMIDIPacketizer::FeedSysExBytes(const unsigned char* bytes, unsigned count, NrArray<unsigned int>& completed)
{
    completed.clear();
    for (unsigned i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        if (b < 0x80) {
            if (fStart < 0)
                continue;
            if (!store(b))
                return false;
        } else if (b == 0xF0) {
            // A new start inside an unfinished message discards that message by moving the write
            // position back: F0 01 02 F0 7E F7 leaves F0 7E F7.
            if (fStart >= 0)
                fWrite = static_cast<uint64_t>(fStart);
            const uint64_t at = fWrite;
            if (!store(b))
                return false;
            fStart = static_cast<int64_t>(at);
        } else if (b == 0xF7) {
            if (fStart < 0)
                continue;
            if (!store(b))
                return false;
            completed.append(static_cast<unsigned int>(static_cast<uint64_t>(fStart) % fSize));
            fStart = -1;
        } else if (b >= 0xF8) {
            // Real-time bytes may sit inside a message; they are not part of it.
            continue;
        } else if (fStart >= 0) {
            // Another status byte below F7 breaks the message off, and the room of its stored
            // bytes is given back.
            fWrite = static_cast<uint64_t>(fStart);
            fStart = -1;
        }
    }
    return true;
}

// Copies the complete message at a ring index without taking it, and returns its full length even
// when capacity is smaller; 0 means that no unread complete message starts there. A null
// destination only measures.
unsigned NrMIDIPacketizer::GetSysExPacket(unsigned position, unsigned char* destination, unsigned capacity) const
{
    if (position >= fSize)
        return 0;
    // Only bytes the reader has not taken and that belong to complete messages count.
    const uint64_t end = committed();
    const uint64_t unread = end - fRead;
    // Turns the ring index into a distance from the read position: with fSize 8, fRead 13 and
    // position 2 it is (2 + 8 - 5) % 8 = 5, so p becomes 18, which is index 2 again.
    const uint64_t offset = (position + fSize - fRead % fSize) % fSize;
    if (offset >= unread)
        return 0;
    uint64_t p = fRead + offset;
    if (fRing[p % fSize] != 0xF0)
        return 0;
    unsigned n = 0;
    for (; p < end; ++p) {
        const unsigned char b = fRing[p % fSize];
        if (destination && n < capacity)
            destination[n] = b;
        ++n;
        if (b == 0xF7)
            return n;
    }
    return 0;
}

unsigned NrMIDIPacketizer::TakeSysExPacket(unsigned char* destination, unsigned capacity)
{
    const unsigned n = GetSysExPacket(readPosition(), destination, capacity);
    // The whole message is taken even if the buffer held only part of it, so a result above
    // capacity means the rest is gone. With no message n is 0 and nothing moves.
    fRead += n;
    return n;
}

// ---------------------------------------------------------------- input port

NrMIDIInPortLinux::NrMIDIInPortLinux(NrMidiClient* client, int sourceIndex, const NrMidiPortTimes& times)
    : fCallback(nullptr), fClient(client), fPortCreated(false), fSource(sourceIndex), fTimes(times),
      fRunningStatus(0), fStatus(0), fData1(0), fData2(0), fByteCount(0), fInSysEx(false), fCapturing(false)
{
}

NrMIDIInPortLinux::~NrMIDIInPortLinux()
{
    if (fCapturing.load() && fClient && fSource >= 0) {
        if (fClient->disconnectSource(static_cast<unsigned>(fSource)) != 0)
            _NrTrace("@@FAILED TO CLOSE MIDI ENDPOINT  \n");
        fCapturing.store(false);
    }
    if (fPortCreated && fClient->disposeInputPort() != 0)
        _NrTrace("@@ FAILED TO CLOSE MIDI INPUT PORT \n");
}

NrString NrMIDIInPortLinux::GetName()
{
    return endpointName(fClient, true, fSource);
}

int NrMIDIInPortLinux::Open(INrMidiInputCallback* callback)
{
    if (fPortCreated) {
        int r = Close();
        if (r != 0) {
            _NrTrace("@@ FAILED TO CLOSE AN OPEN INPUT PORT \n");
            return r;
        }
    }
    if (fClient == nullptr || fClient->createInputPort("NrMIDI_IN", this) != 0) {
        _NrTrace("@@ FAILED TO OPEN INPUT PORT \n");
        return kErrPortCreate;
    }
    fPortCreated = true;
    fCallback = callback;
    return 0;
}

int NrMIDIInPortLinux::Close()
{
    StopInputCapture();
    if (!fPortCreated)
        return 0;
    if (fClient->disposeInputPort() != 0) {
        _NrTrace("@@ FAILED TO CLOSE MIDI INPUT PORT \n");
        return kErrPortDispose;
    }
    fPortCreated = false;
    return 0;
}

int NrMIDIInPortLinux::BeginInputCapture()
{
    if (fCapturing.load())
        return 0;
    if (!fPortCreated || fSource < 0)
        return kErrNoInput;
    if (fClient->connectSource(static_cast<unsigned>(fSource)) != 0) {
        _NrTrace("@@ FAILED TO CONNECT MIDI SOURCE TO INPUT PORT \n");
        return kErrConnect;
    }
    // Packets that arrive in the pause are parsed but not delivered, since fCapturing is still
    // false; the reset below then drops whatever half message they left.
    NrThreadPool::sleep(fTimes.capturePauseMs);
    std::lock_guard<std::mutex> hold(fParserLock);
    fCapturing.store(true);
    ResetParser();
    return 0;
}

int NrMIDIInPortLinux::StopInputCapture()
{
    if (!fCapturing.load())
        return 0;
    if (!fPortCreated || fSource < 0)
        return kErrNoInput;
    // Done before taking fParserLock, which the service's thread holds while it parses a packet.
    // If it fails, capture stays on.
    if (fClient->disconnectSource(static_cast<unsigned>(fSource)) != 0) {
        _NrTrace("@@FAILED TO CLOSE MIDI ENDPOINT  \n");
        return kErrPortDispose;
    }
    std::lock_guard<std::mutex> hold(fParserLock);
    fCapturing.store(false);
    ResetParser();
    return 0;
}

void NrMIDIInPortLinux::ResetParser()
{
    fInSysEx = false;
    fRunningStatus = 0;
    fStatus = 0;
    fData1 = 0;
    fData2 = 0;
    fByteCount = 0;
}

void NrMIDIInPortLinux::midiPacketReceived(const unsigned char* bytes, unsigned count)
{
    ParseIncomingPacket(bytes, count);
}

// The callback runs with fParserLock held, so it must not call StopInputCapture() on this port:
// the mutex is not recursive.
void NrMIDIInPortLinux::ParseIncomingPacket(const unsigned char* bytes, unsigned count)
{
    std::lock_guard<std::mutex> hold(fParserLock);
    parseLocked(bytes, count);
}

// fByteCount includes the status byte: 0x90 is complete at 3, 0xC0 at 2.
bool NrMIDIInPortLinux::IsShortMsgComplete(_NrMIDIEvent& event)
{
    if (fByteCount == 0)
        return false;
    unsigned dataBytes = 0;
    if (fStatus < 0xF0) {
        switch (fStatus >> 4) {
        case 0x8: case 0x9: case 0xA: case 0xB: case 0xE: dataBytes = 2; break;
        case 0xC: case 0xD: dataBytes = 1; break;
        default: dataBytes = 0; break;
        }
    } else {
        switch (fStatus & 0x0F) {
        case 1: case 3: dataBytes = 1; break;
        case 2: dataBytes = 2; break;
        default: dataBytes = 0; break;
        }
    }
    if (fByteCount != dataBytes + 1)
        return false;
    event.status = fStatus;
    // Bytes the message does not use are zeroed, since fData2 may still hold a value from an
    // earlier note.
    event.data1 = dataBytes >= 1 ? fData1 : 0;
    event.data2 = dataBytes >= 2 ? fData2 : 0;
    event.unused = 0;
    return true;
}

// Splits one packet into short events and pieces of system-exclusive data and hands them to the
// callback in order. Pieces point into the packet's own bytes, not a copy of them. The parser's
// state lives in the fields, so a message may span packets, and it is kept up even when nothing is
// delivered.
void NrMIDIInPortLinux::parseLocked(const unsigned char* bytes, unsigned count)
{
    const bool deliver = fCallback != nullptr && fCapturing.load();
    // The piece of a message in this packet: from its start (0 when the
    // message goes on from the last packet), length bytes.
    int pieceStart = fInSysEx ? 0 : -1;
    unsigned pieceLength = 0;
    auto deliverPiece = [&]() {
        if (deliver && pieceStart >= 0 && pieceLength > 0)
            fCallback->ProcSysexMessage(this, bytes + pieceStart, pieceLength);
        pieceLength = 0;
    };
    for (unsigned i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        if (b < 0x80) {
            if (fInSysEx) {
                ++pieceLength;
            } else if (fByteCount == 1 || fByteCount == 2) {
                if (fByteCount == 1)
                    fData1 = b;
                else
                    fData2 = b;
                ++fByteCount;
                _NrMIDIEvent event;
                if (IsShortMsgComplete(event)) {
                    if (deliver)
                        fCallback->ProcMidiEvent(this, event);
                    // Running status: the last channel status counts as received again, so 90 3C
                    // 40 3E 40 gives two events, 90 3C 40 and 90 3E 40.
                    fStatus = fRunningStatus;
                    fByteCount = fRunningStatus ? 1 : 0;
                }
            } else {
                _NrTrace("Rogue midi data byte!?!? \n");
            }
        } else if (b < 0xF0) {
            if (fInSysEx) {
                // The message ended without F7. The piece goes out without the new status byte,
                // and the packetizer discards the unfinished message when the next F0 comes.
                deliverPiece();
                fInSysEx = false;
                pieceStart = -1;
            }
            fStatus = b;
            fRunningStatus = b;
            fByteCount = 1;
        } else if (b <= 0xF7) {
            if (fInSysEx) {
                if (b == 0xF7)
                    ++pieceLength;
                deliverPiece();
                fInSysEx = false;
                pieceStart = -1;
            }
            fRunningStatus = 0;
            fByteCount = 0;
            if (b == 0xF0) {
                fInSysEx = true;
                pieceStart = static_cast<int>(i);
                pieceLength = 1;
            }
        } else {
            // A real-time byte may come in the middle of a message: the piece
            // so far goes first and the message goes on after the byte, so
            // the byte never lands inside it.
            if (fInSysEx)
                deliverPiece();
            if (deliver) {
                // fStatus and fByteCount are left alone, so a short message goes on after it: 90
                // 3C F8 40 gives F8 first and then 90 3C 40.
                _NrMIDIEvent event = {b, 0, 0, 0};
                fCallback->ProcMidiEvent(this, event);
            }
            // In F0 01 F8 02 F7 the pieces are F0 01 and, from index 3, 02 F7.
            if (fInSysEx)
                pieceStart = static_cast<int>(i) + 1;
        }
    }
    // The message goes on in the next packet: its piece so far is delivered and fInSysEx stays
    // set.
    if (fInSysEx)
        deliverPiece();
}

// ---------------------------------------------------------------- output port

NrMIDIOutPortLinux::NrMIDIOutPortLinux(NrMidiClient* client, int destinationIndex, const NrMidiPortTimes& times)
    : fClient(client), fPortCreated(false), fDestination(destinationIndex), fTimes(times), fSendPending(false)
{
}

NrMIDIOutPortLinux::~NrMIDIOutPortLinux()
{
    // After disposal the service completes nothing more on this port.
    if (fPortCreated && fClient->disposeOutputPort() != 0)
        _NrTrace("@@ FAILED TO CLOSE MIDI OUTPUT PORT \n");
}

NrString NrMIDIOutPortLinux::GetName()
{
    return endpointName(fClient, false, fDestination);
}

int NrMIDIOutPortLinux::Open()
{
    if (fPortCreated) {
        int r = Close();
        if (r != 0) {
            _NrTrace("@@ MIDI Port *was* already open but failed to close \n");
            return r;
        }
    }
    if (fClient == nullptr || fClient->createOutputPort("NrMIDI_OUT") != 0) {
        _NrTrace("@@ FAILED TO CREATE MIDI OUTPUT PORT \n");
        return kErrPortCreate;
    }
    fPortCreated = true;
    return 0;
}

int NrMIDIOutPortLinux::Close()
{
    if (!fPortCreated)
        return 0;
    if (fClient->disposeOutputPort() != 0) {
        _NrTrace("@@ FAILED TO CLOSE MIDI OUTPUT PORT \n");
        return kErrPortDispose;
    }
    fPortCreated = false;
    // Disposal drops an unfinished send with the port.
    fSendPending.store(false);
    return 0;
}

void NrMIDIOutPortLinux::midiSendCompleted(bool complete)
{
    if (!complete) {
        _NrTrace("ERROR unfinished midi callback \n");
        return;
    }
    // Cleared before the signal, so that the woken sender can start its next send at once.
    fSendPending.store(false);
    fCompletion.signal();
}

int NrMIDIOutPortLinux::SendSysEx(const unsigned char* bytes, unsigned count)
{
    bool idle = false;
    if (!fSendPending.compare_exchange_strong(idle, true))
        return kErrSendBusy;
    if (!fPortCreated || fDestination < 0 || bytes == nullptr || count == 0) {
        fSendPending.store(false);
        return kErrSend;
    }
    // Has to come before the send, because the completion may arrive inside the call and its
    // signal would be wiped out afterwards.
    fCompletion.reset();
    // The service copies the bytes: the caller's buffer may go once this
    // returns, even after a time-out.
    if (fClient->sendSysEx(static_cast<unsigned>(fDestination), bytes, count, this) < 0) {
        fSendPending.store(false);
        return kErrSend;
    }
    // After a time-out fSendPending stays set, so further sends are refused until a late
    // completion or Close() clears it.
    return fCompletion.wait(fTimes.sendTimeoutMs) ? 0 : kErrSendTimeout;
}

// Counts the status byte: 0x90 gives 3, 0xC0 gives 2, 0xF8 gives 1. 0 marks what SendEvent()
// refuses, such as a data byte, or F0 and F7, which belong to SendSysEx().
unsigned NrMIDIOutPortLinux::shortEventLength(unsigned char status)
{
    if (status < 0x80)
        return 0;
    if (status < 0xF0) {
        switch (status >> 4) {
        case 0xC: case 0xD: return 2;
        default: return 3;
        }
    }
    switch (status) {
    case 0xF2: return 3;
    case 0xF1: case 0xF3: return 2;
    case 0xF8: case 0xFA: case 0xFB: case 0xFC: case 0xFE: case 0xFF: return 1;
    default: return 0;
    }
}

int NrMIDIOutPortLinux::SendEvent(const _NrMIDIEvent& event)
{
    const unsigned length = shortEventLength(event.status);
    if (length == 0)
        return kErrBadEvent;
    if (!fPortCreated || fDestination < 0)
        return kErrSend;
    const unsigned char bytes[3] = {event.status, event.data1, event.data2};
    if (fClient->sendShort(static_cast<unsigned>(fDestination), bytes, length) < 0) {
        _NrTrace("@@ Send MIDI ERROR : MIDISend error \n");
        return kErrSend;
    }
    return 0;
}

// ---------------------------------------------------------------- the port

NrSystemMidiMsgPort::NrSystemMidiMsgPort(NrPlatformObject* platform, ePortMode mode, const NrString& inputName,
                                         const NrString& outputName)
    : NrMsgPort(mode, 0, 0, 0), fPlatform(platform), fSourceIndex(-1), fEventRing(), fDestinationIndex(-1),
      fInputName(inputName), fOutputName(outputName)
{
}

NrSystemMidiMsgPort::~NrSystemMidiMsgPort()
{
    close();
    releasePlatform();
    terminateForPlatform();
}

void NrSystemMidiMsgPort::releasePlatform()
{
    // The ports first: their disposal ends the service's calls into them.
    fOutputPort.reset();
    fInputPort.reset();
    fSourceIndex = -1;
    fDestinationIndex = -1;
    fBufferLock.lock();
    fPacketizer.reset();
    fEventStorage.reset();
    std::memset(&fEventRing, 0, sizeof(fEventRing));
    fBufferLock.unlock();
    // Last, because both port objects hold this client's raw pointer and call it in their
    // destructors.
    fClient.reset();
}

int NrSystemMidiMsgPort::initialize()
{
    fBufferLock.lock();
    int result = 0;
    try {
        fEventStorage.reset(new uint8_t[kEventRingSize]);
        fPacketizer.reset(new NrMIDIPacketizer(kRingSize));
        CircBuf_Init(&fEventRing, fEventStorage.get(), nullptr, kEventRingSize);
    } catch (const std::bad_alloc&) {
        fEventStorage.reset();
        fPacketizer.reset();
        result = kErrStorage;
    }
    fBufferLock.unlock();
    return result;
}

// Looks for the endpoint whose full name equals the wanted one and builds its port object, not yet
// opened. The first match by index wins when names repeat. Returns 1 when found, otherwise 0.
int NrSystemMidiMsgPort::matchEndpoints(bool sources)
{
    NrMidiClient* client = fClient.get();
    const unsigned count = sources ? client->sourceCount() : client->destinationCount();
    if (count == 0)
        return 0;
    _NrTrace(sources ? "NrSystemMidiMsgPort::initializeForPlatform() - system reporting %d midi sources. \n"
                     : "NrSystemMidiMsgPort::initializeForPlatform() - system reporting %d midi destinations. \n",
             static_cast<int>(count));
    const NrString& wanted = sources ? fInputName : fOutputName;
    for (unsigned i = 0; i < count; ++i) {
        NrString name = endpointName(client, sources, static_cast<int>(i));
        _NrTrace(sources ? "\t midi source : %s \n" : "\t midi destination : %s \n", name.getChars());
        if (name == wanted) {
            if (sources) {
                fInputPort.reset(new NrMIDIInPortLinux(client, static_cast<int>(i), fTimes));
                fSourceIndex = static_cast<int>(i);
                _NrTrace("NrSystemMidiMsgPort::initializeForPlatform() : midi input (%s) matches, midiInDeviceId "
                         "%d\n",
                         name.getChars(), fSourceIndex);
            } else {
                fOutputPort.reset(new NrMIDIOutPortLinux(client, static_cast<int>(i), fTimes));
                fDestinationIndex = static_cast<int>(i);
                _NrTrace("NrSystemMidiMsgPort::initializeForPlatform() : midi output (%s) matches, midiOutDeviceId "
                         "%d\n",
                         name.getChars(), fDestinationIndex);
            }
            return 1;
        }
        _NrTrace(sources ? "NrSystemMidiMsgPort::initializeForPlatform() no match for system midi in %s, looking "
                           "for %s\n"
                         : "NrSystemMidiMsgPort::initializeForPlatform() no match for system midi in %s, looking "
                           "for %s\n",
                 name.getChars(), wanted.getChars());
    }
    return 0;
}

int NrSystemMidiMsgPort::initializeForPlatform()
{
    // A repeated call starts from nothing.
    fPortLock.lock();
    const bool open = fOpen;
    fPortLock.unlock();
    if (open)
        close();
    releasePlatform();
    const int prepared = initialize();

    NrMidiService* service = NrMidiService::current();
    fClient.reset(service ? service->createClient("Nr_DeviceLibMidiClient", MidiSysNotify, this) : nullptr);
    if (!fClient)
        return kErrNoEndpoints;
    const unsigned devices = fClient->deviceCount();
    _NrTrace("NrSystemMidiMsgPort::initializeForPlatform() - system reporting %d midi devices. \n",
             static_cast<int>(devices));
    // With no device at all nothing can match: that is "not found", never
    // success, so the caller's retries really wait.
    if (devices == 0)
        return prepared < 0 ? prepared : kErrNoEndpoints;
    const int source = matchEndpoints(true);
    const int destination = matchEndpoints(false);
    // A storage failure is reported ahead of a missing endpoint. One endpoint without the other is
    // not enough, and open() refuses then too.
    if (prepared < 0)
        return prepared;
    return source && destination ? 0 : kErrNoEndpoints;
}

int NrSystemMidiMsgPort::terminateForPlatform()
{
    fClient.reset();
    return 0;
}

int NrSystemMidiMsgPort::openHelper()
{
    int r = fInputPort->Open(this);
    if (r < 0)
        return r;
    r = fInputPort->BeginInputCapture();
    if (r < 0)
        return r;
    return fOutputPort->Open();
}

// Each call returns 0 for a part that was not opened, so this also works after a half-finished
// openHelper().
int NrSystemMidiMsgPort::closeHelper()
{
    fOutputPort->Close();
    fInputPort->StopInputCapture();
    return fInputPort->Close();
}

int NrSystemMidiMsgPort::open()
{
    fPortLock.lock();
    _NrTrace("NrSystemMidiMsgPort::open()\n");
    if (fOpen) {
        fPortLock.unlock();
        return 2;
    }
    if (!fInputPort || !fOutputPort || !fPacketizer) {
        fPortLock.unlock();
        return kErrPortCreate;
    }
    postNotification(kPortWillOpen, NrVariant());
    int r = openHelper();
    if (r < 0) {
        _NrTrace("NrSystemMidiMsgPort::open() openHelper() failed\n");
        closeHelper();
        fPortLock.unlock();
        return r;
    }
    postNotification(kPortDidOpen, NrVariant());
    // Capture is already running, so messages that arrived while the port was opening are dropped
    // before fOpen is set.
    fBufferLock.lock();
    fPacketizer->Reset();
    CircBuf_Reset(&fEventRing);
    fBufferLock.unlock();
    fInputArrived.reset();
    fOpen = true;
    fPortLock.unlock();
    return 0;
}

// The port objects stay, so open() may follow again; complete messages also stay readable until
// that open() empties the ring.
int NrSystemMidiMsgPort::close()
{
    fPortLock.lock();
    _NrTrace("NrSystemMidiMsgPort::close()\n");
    if (fOpen) {
        postNotification(kPortWillClose, NrVariant());
        closeHelper();
        fOpen = false;
        postNotification(kPortDidClose, NrVariant());
    }
    fPortLock.unlock();
    return 0;
}

// Joins the pieces in the packetizer, on the service's thread. The signal is given whenever a
// complete message is waiting, also one from an earlier piece, and after the lock is released so
// that the woken reader can take it.
int NrSystemMidiMsgPort::ProcSysexMessage(INrMidiInPort*, const unsigned char* bytes, unsigned count)
{
    NrArray<unsigned int> completed(4, 4);
    fBufferLock.lock();
    if (!fPacketizer) {
        fBufferLock.unlock();
        return kErrRingFull;
    }
    if (!fPacketizer->FeedSysExBytes(bytes, count, completed)) {
        // What was waiting goes too: the reader starts over on a clean ring.
        fPacketizer->Reset();
        fBufferLock.unlock();
        return kErrRingFull;
    }
    const bool any = fPacketizer->hasCompleteMessage();
    fBufferLock.unlock();
    if (any)
        fInputArrived.signal();
    return 0;
}

int NrSystemMidiMsgPort::ProcMidiEvent(INrMidiInPort*, const _NrMIDIEvent& event)
{
    fBufferLock.lock();
    int result = kErrSend;
    // Events go in whole or not at all, so the ring holds whole multiples of the event's size;
    // when it is full the new event is the one dropped.
    if (fEventStorage && CircBuf_WriteAvail(&fEventRing) >= sizeof(event))
        result = CircBuf_Write(&fEventRing, &event, sizeof(event)) == sizeof(event) ? 0 : kErrSend;
    fBufferLock.unlock();
    return result;
}

int NrSystemMidiMsgPort::SendSysEx(const unsigned char* bytes, unsigned count)
{
    if (!fOpen || !fOutputPort)
        return kErrSend;
    return fOutputPort->SendSysEx(bytes, count);
}

int NrSystemMidiMsgPort::SendEvent(const _NrMIDIEvent& event)
{
    if (!fOpen || !fOutputPort)
        return kErrSend;
    return fOutputPort->SendEvent(event);
}

// Takes the oldest complete message and returns its length, or 0 when there is none. The result
// can exceed length when the buffer was too small, and a null buffer discards the message and
// still gives its length.
int NrSystemMidiMsgPort::readSyx(void* buffer, unsigned long length)
{
    fBufferLock.lock();
    unsigned n = 0;
    if (fPacketizer) {
        const unsigned capacity = length > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<unsigned>(length);
        n = fPacketizer->TakeSysExPacket(static_cast<unsigned char*>(buffer), buffer ? capacity : 0);
    }
    fBufferLock.unlock();
    return static_cast<int>(n);
}

bool NrSystemMidiMsgPort::waitForSysEx(unsigned ms)
{
    // Reset before the look at the ring: a signal that comes between that look and the wait then
    // still ends the wait.
    fInputArrived.reset();
    fBufferLock.lock();
    const bool waiting = fPacketizer && fPacketizer->hasCompleteMessage();
    fBufferLock.unlock();
    if (waiting)
        return true;
    fInputArrived.wait(ms);
    fBufferLock.lock();
    // The ring decides, not the wait's result: another reader may have taken the message, or one
    // may have come just at the time-out.
    const bool arrived = fPacketizer && fPacketizer->hasCompleteMessage();
    fBufferLock.unlock();
    return arrived;
}

// Tells whether the message at a ring index is a MIDI identity reply with the manufacturer bytes
// 00 01 0C, without taking it. n is the full message length although at most 20 bytes are copied.
// Byte 2, the device number, is not tested.
bool NrSystemMidiMsgPort::CheckNextSysexPacket(unsigned position)
{
    unsigned char bytes[20];
    std::memset(bytes, 0, sizeof(bytes));
    fBufferLock.lock();
    const unsigned n = fPacketizer ? fPacketizer->GetSysExPacket(position, bytes, sizeof(bytes)) : 0;
    fBufferLock.unlock();
    return n >= 16 && bytes[1] == 0x7E && bytes[3] == 0x06 && bytes[4] == 0x02 && bytes[5] == 0x00 &&
           bytes[6] == 0x01 && bytes[7] == 0x0C;
}
