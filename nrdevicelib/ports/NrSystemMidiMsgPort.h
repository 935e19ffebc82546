#pragma once

// The message port of the MIDI devices: finds the device's MIDI source and
// destination by name, sends system-exclusive messages and short events,
// and reassembles incoming system-exclusive messages in a ring from which
// its reader takes them one at a time (readSyx).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "CircBuf.h"
#include "NrArray.h"
#include "NrEvent.h"
#include "NrMidiService.h"
#include "NrMsgPort.h"
#include "NrMutex.h"

struct _NrMIDIEvent {
    unsigned char status;
    unsigned char data1;
    unsigned char data2;
    unsigned char unused; // always 0
};

class INrMidiInPort;

class INrMidiInputCallback {
public:
    virtual ~INrMidiInputCallback() {}
    virtual int ProcSysexMessage(INrMidiInPort* port, const unsigned char* bytes, unsigned count) = 0;
    virtual int ProcMidiEvent(INrMidiInPort* port, const _NrMIDIEvent& event) = 0;
};

// Reassembles system-exclusive messages in a ring. Completed messages stay
// in order until the reader takes them; the writer never overwrites one the
// reader has not taken (the feed fails instead, and the owner starts over).
class NrMIDIPacketizer {
public:
    // Throws std::bad_alloc when the ring cannot be had.
    explicit NrMIDIPacketizer(uint32_t size);

    NrMIDIPacketizer(const NrMIDIPacketizer&) = delete;
    NrMIDIPacketizer& operator=(const NrMIDIPacketizer&) = delete;

    // completed gets the ring positions of the messages that ended in these
    // bytes. False when the ring is full (the bytes after that are not taken).
    bool FeedSysExBytes(const unsigned char* bytes, unsigned count, NrArray<unsigned int>& completed);
    // Length of the complete message at a ring position (0 when none starts
    // there), with at most capacity bytes copied; without destination it only counts.
    unsigned GetSysExPacket(unsigned position, unsigned char* destination, unsigned capacity) const;
    // Takes the oldest message not yet taken, as GetSysExPacket.
    unsigned TakeSysExPacket(unsigned char* destination, unsigned capacity);
    bool hasCompleteMessage() const { return fRead < committed(); }
    // Empty, reader and writer at position 0.
    void Reset();

    uint32_t size() const { return fSize; }
    unsigned readPosition() const { return static_cast<unsigned>(fRead % fSize); }

private:
    bool store(unsigned char b);
    uint64_t committed() const { return fStart >= 0 ? static_cast<uint64_t>(fStart) : fWrite; }

    std::unique_ptr<unsigned char[]> fRing;
    uint32_t fSize;
    // Positions count every byte ever stored; the ring position is modulo the size.
    uint64_t fWrite;
    int64_t fStart; // start of the message being assembled, -1 when none is
    uint64_t fRead; // oldest byte the reader has not taken
};

class INrMidiInPort {
public:
    virtual ~INrMidiInPort() {}
    virtual NrString GetName() = 0;
    virtual bool IsOpen() = 0;
    virtual int Open(INrMidiInputCallback* callback) = 0;
    virtual int Close() = 0;
    virtual int BeginInputCapture() = 0;
    virtual int StopInputCapture() = 0;
    virtual int GetDescriptorFlags() { return 1; }
    virtual void ParseIncomingPacket(const unsigned char* bytes, unsigned count) = 0;
    virtual bool IsShortMsgComplete(_NrMIDIEvent& event) = 0;
    virtual void ResetParser() = 0;
};

class INrMidiOutPort {
public:
    virtual ~INrMidiOutPort() {}
    virtual NrString GetName() = 0;
    virtual bool IsOpen() = 0;
    virtual int Open() = 0;
    virtual int Close() = 0;
    virtual int SendSysEx(const unsigned char* bytes, unsigned count) = 0;
    virtual int SendEvent(const _NrMIDIEvent& event) = 0;
    virtual int GetDescriptorFlags() { return 1; }
};

// The notification procedure the port gives the MIDI service with its
// client (context: the port); it only traces the kind of change.
void MidiSysNotify(int32_t notification, void* context);

// Waits of the port; tests pass short ones.
struct NrMidiPortTimes {
    unsigned capturePauseMs = 100;    // after the source is connected
    unsigned sendTimeoutMs = 30000;   // for a system-exclusive send's completion
};

// The input port on a client of the MIDI service, with a running-status parser.
class NrMIDIInPortLinux : public INrMidiInPort, private INrMidiPacketReceiver {
public:
    NrMIDIInPortLinux(NrMidiClient* client, int sourceIndex, const NrMidiPortTimes& times);
    ~NrMIDIInPortLinux() override;

    NrString GetName() override;
    bool IsOpen() override { return fPortCreated; }
    int Open(INrMidiInputCallback* callback) override;
    int Close() override;
    int BeginInputCapture() override;
    int StopInputCapture() override;
    void ParseIncomingPacket(const unsigned char* bytes, unsigned count) override;
    bool IsShortMsgComplete(_NrMIDIEvent& event) override;
    void ResetParser() override;

private:
    void midiPacketReceived(const unsigned char* bytes, unsigned count) override;
    void parseLocked(const unsigned char* bytes, unsigned count);

    INrMidiInputCallback* fCallback; // not owned
    NrMidiClient* fClient;           // not owned
    bool fPortCreated;
    int fSource;
    NrMidiPortTimes fTimes;
    // The parser runs on the service's thread; the resets come from the
    // port's user.
    std::mutex fParserLock;
    unsigned char fRunningStatus;
    unsigned char fStatus;
    unsigned char fData1;
    unsigned char fData2;
    uint32_t fByteCount;
    bool fInSysEx;
    std::atomic<bool> fCapturing;
};

class NrMIDIOutPortLinux : public INrMidiOutPort, private INrMidiSendCompletion {
public:
    NrMIDIOutPortLinux(NrMidiClient* client, int destinationIndex, const NrMidiPortTimes& times);
    ~NrMIDIOutPortLinux() override;

    NrString GetName() override;
    bool IsOpen() override { return fPortCreated; }
    int Open() override;
    int Close() override;
    int SendSysEx(const unsigned char* bytes, unsigned count) override;
    int SendEvent(const _NrMIDIEvent& event) override;

    // Bytes of a short event with this status, 0 for one that cannot be sent.
    static unsigned shortEventLength(unsigned char status);

private:
    void midiSendCompleted(bool complete) override;

    NrMidiClient* fClient; // not owned
    bool fPortCreated;
    int fDestination;
    NrMidiPortTimes fTimes;
    // Set from the hand-over of a send until the service completes it.
    std::atomic<bool> fSendPending;
    NrEvent fCompletion;
};

class NrSystemMidiMsgPort : public NrMsgPort, public INrMidiInputCallback {
public:
    static constexpr uint32_t kRingSize = 65536;
    static constexpr uint32_t kEventRingSize = 1024;

    NrSystemMidiMsgPort(NrPlatformObject* platform, ePortMode mode, const NrString& inputName,
                        const NrString& outputName);
    ~NrSystemMidiMsgPort() override;

    int open() override;
    int close() override;

    virtual int initialize();
    virtual int initializeForPlatform();
    virtual int terminateForPlatform();
    int ProcSysexMessage(INrMidiInPort* port, const unsigned char* bytes, unsigned count) override;
    int ProcMidiEvent(INrMidiInPort* port, const _NrMIDIEvent& event) override;
    virtual int SendSysEx(const unsigned char* bytes, unsigned count);
    virtual int SendEvent(const _NrMIDIEvent& event);
    virtual int readSyx(void* buffer, unsigned long length);
    virtual int GetDescriptorFlags() { return 0; }
    virtual int openHelper();
    virtual int closeHelper();

    bool CheckNextSysexPacket(unsigned position);

    // True once a complete message waits for readSyx, at once or within ms;
    // lets a reader sleep until input comes rather than poll.
    bool waitForSysEx(unsigned ms);

    void setTimes(const NrMidiPortTimes& times) { fTimes = times; }
    bool hasEndpoints() const { return fInputPort && fOutputPort; }
    NrPlatformObject* platformObject() const { return fPlatform; }

private:
    void releasePlatform();
    int matchEndpoints(bool sources);

    NrPlatformObject* fPlatform; // not owned
    NrMidiPortTimes fTimes;
    std::unique_ptr<NrMidiClient> fClient;
    std::unique_ptr<INrMidiInPort> fInputPort;
    int fSourceIndex;
    NrMutex fBufferLock; // guards the packetizer and the event ring
    std::unique_ptr<NrMIDIPacketizer> fPacketizer;
    std::unique_ptr<uint8_t[]> fEventStorage;
    CircBuf fEventRing;
    std::unique_ptr<INrMidiOutPort> fOutputPort;
    int fDestinationIndex;
    NrString fInputName;
    NrString fOutputName;
    NrEvent fInputArrived; // signalled when a message completes
};
