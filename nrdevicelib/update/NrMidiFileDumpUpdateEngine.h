#pragma once

// Writes a flash archive's one image into a MIDI device as a file dump over
// system-exclusive messages: a header naming the file and its size, numbered
// 7-bit data packets with a checksum, and an end-of-file frame. The device
// may steer the transfer with wait, acknowledge, negative-acknowledge and
// cancel replies; one that does not answer the header is fed without
// handshake. An update thread sends, a receive thread takes the replies
// from the system MIDI port.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "NrEngineThread.h"
#include "NrEvent.h"
#include "NrGenericUpdateEngine.h"

class NrSystemMidiMsgPort;

enum e_RQSysexOpcode_t : int32_t {
    kRQSysexOpcode_FileDumpHeader = 0,
    kRQSysexOpcode_FileDumpDataPacket = 1,
    kRQSysexOpcode_HandshakeWait = 2,
    kRQSysexOpcode_HandshakeCancel = 3,
    kRQSysexOpcode_HandshakeNAK = 4,
    kRQSysexOpcode_HandshakeACK = 5,
    kRQSysexOpcode_HandshakeEOF = 6,
};

enum e_kRQSysExCallbackStatus : int32_t {
    kRQSysExCallbackStatus_ERROR = 0,
    kRQSysExCallbackStatus_WAIT = 1,
    kRQSysExCallbackStatus_CANCEL = 2,
    kRQSysExCallbackStatus_NAK = 3,
    kRQSysExCallbackStatus_ACK = 4,
    kRQSysExCallbackStatus_NoReply = 5,
    kRQSysExCallbackStatus_HostCancel = 6,
};

// Waits of the protocol; tests pass short ones.
struct NrMidiFileDumpTimes {
    unsigned headerReplyMs = 2000;
    unsigned packetReplyMs = 1000;
    unsigned afterWaitMs = 10000;
    unsigned resendReplyMs = 50;
    unsigned receivePollMs = 10;
    unsigned receiveStartPollMs = 100;
    unsigned receiveStartPolls = 10;
    unsigned cancelPollMs = 20;
    unsigned cancelPolls = 5;
    // The receive thread sleeps until a message arrives (bounded by the
    // poll) instead of sleeping the whole poll before every read.
    bool wakeOnInput = true;
};

class NrMidiFileDumpUpdateEngine : public NrGenericUpdateEngine {
public:
    static constexpr unsigned kFrameBufferSize = 512;
    static constexpr int kErrUpdaterException = -9208;

    NrMidiFileDumpUpdateEngine(unsigned int productId, unsigned int maxPacketSize, const char* fileName);
    // Waits for both threads first; on the update thread itself it cannot.
    ~NrMidiFileDumpUpdateEngine() override;

    NrMidiFileDumpUpdateEngine(const NrMidiFileDumpUpdateEngine&) = delete;
    NrMidiFileDumpUpdateEngine& operator=(const NrMidiFileDumpUpdateEngine&) = delete;

    // -4 for a packet size the frame cannot carry (not a multiple of 8 from
    // 8 to 128: the count byte holds size - 1 in 7 bits).
    int initialize() override;
    // port is the NrSystemMidiMsgPort (borrowed); the archive bytes must stay
    // valid until the update thread has ended. Negative with no thread left
    // running when either thread cannot start.
    int StartUpdate(void* port, const void* data, unsigned long length) override;
    int CancelUpdate() override;
    int handleUpdateProcess() override;
    virtual int CancelTheHandshake();
    virtual int handleReceive();

    static int ReceiveProcess(void* engine);

    int SendSysExFileDumpHeader(const char* name, unsigned int size);
    int SendSysExFileDumpDataPacket(const unsigned char* data, unsigned int remaining, unsigned int packetId,
                                    unsigned int& consumed);
    int SendSysExHandshake(e_RQSysexOpcode_t opcode, unsigned int packetId);
    int HandleFileDumpEOF();
    int PopulateSysExThruOpcode(e_RQSysexOpcode_t opcode, unsigned char* out, unsigned int capacity);
    static const char* OpcodeName(e_RQSysexOpcode_t opcode);
    static int SysExStatusToNrErr(e_kRQSysExCallbackStatus) { return -5; }

    int HandleFileDumpHeader(unsigned int size);
    int HandleFileDumpDataPacket(const unsigned char* image, unsigned int imageLength, unsigned int remaining,
                                 unsigned int packetId, unsigned int& consumed);

    void setTimes(const NrMidiFileDumpTimes& times) { fTimes = times; }
    bool handshakeMode() const { return fHandshake; }
    // The outcome of the last update thread (0 while none ended).
    int lastResult() const { return fLastResult.load(); }
    // Time the update thread spent waiting for replies, and the replies it waited for.
    uint64_t waitedMicros() const { return fWaitedMicros.load(); }
    uint64_t replyWaits() const { return fReplyWaits.load(); }
    // True once neither thread runs (at once when none was started); ms
    // 0xFFFFFFFF waits for ever.
    bool waitForEnd(unsigned int ms);
    bool isUpdateThread() const;

    // Tests make the n-th thread start of every engine fail (1 the receive
    // thread, 2 the update thread; 0 none).
    static void failThreadStartForTesting(int which);
    // Called on the update thread with the state each reply wait ended in,
    // before the engine acts on it; lets tests order the threads. Set before
    // StartUpdate.
    void setReplyHookForTesting(std::function<void(e_kRQSysExCallbackStatus)> hook) { fReplyHook = std::move(hook); }

private:
    enum GateState { kGatePending, kGateOpen, kGateAbandoned };
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        GateState state = kGatePending;
        bool left = false;
    };
    // Starts the receive thread, which first passes its gate; false (and no
    // thread left that uses the engine) when it cannot be started.
    bool startReceiveThread();
    bool passReceiveGate();
    void stopReceiveThread();
    int runUpdate();
    // Each reply is queued with its state and identifier in one step and
    // taken on its own, in order: two replies that come together are both
    // answered, and nothing carries over to the next exchange.
    struct Reply {
        e_kRQSysExCallbackStatus state; // no reply for another product's
        int packetId;                   // -1 when it carries none
    };
    static constexpr size_t kReplyQueueSize = 16;
    void postReply(e_kRQSysExCallbackStatus state, bool setState, int packetId);
    void armReply();
    int waitReply(unsigned ms);
    e_kRQSysExCallbackStatus replyState() const { return static_cast<e_kRQSysExCallbackStatus>(fReplyState.load()); }
    void setReplyState(e_kRQSysExCallbackStatus s) { fReplyState.store(s); }
    int sendFrame(const unsigned char* bytes, unsigned count);
    void prefix(unsigned char* out) const;

    NrSystemMidiMsgPort* fPort; // not owned
    char fFileName[256];
    bool fHandshake; // update thread only
    std::atomic<int32_t> fReplyState;
    std::atomic<uint8_t> fReplyPacketId;
    unsigned int fMaxPacketSize;
    std::unique_ptr<unsigned char[]> fFrame;
    NrEvent fReplyEvent;
    std::mutex fReplyLock;     // orders posts against arming and taking
    std::deque<Reply> fReplies; // guarded; posted since the wait was armed, oldest first
    // What the update thread's last wait took.
    e_kRQSysExCallbackStatus fTakenState;
    uint8_t fTakenPacketId;
    std::function<void(e_kRQSysExCallbackStatus)> fReplyHook;
    std::atomic<bool> fReceiveRunning; // the receive thread's own: it is up
    // Set by whoever stops the receive thread and never by that thread, so a
    // thread that starts after its stop still sees it.
    std::atomic<bool> fReceiveStop{false};
    std::atomic<int32_t> fReceiveAlive;
    std::atomic<unsigned> fReceiveThread;
    // Sticky: once the host cancels, nothing reports the update complete.
    std::atomic<bool> fCancelled;
    std::atomic<int> fLastResult;
    std::atomic<uint64_t> fWaitedMicros;
    std::atomic<uint64_t> fReplyWaits;
    NrMidiFileDumpTimes fTimes;
    Gate fReceiveGate;
    NrEngineThread fThread; // the update thread
};
