#pragma once

// The messaging stack's channel to a Quarion floor or rack unit over its
// bulk OUT and IN endpoints: one OUT transfer per message, one IN request
// outstanding at a time, each IN transfer with data one channel packet for
// the router. Transfer callbacks run on the unit's event thread (the only
// caller of the interface's event handling for this connection).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "MsgCore.h"
#include "NrMsgPort.h"
#include "NrUsbBulkItf.h"
#include "Timer.h"

class TlpRouter;
class NrUsbBulkMsgChannel_Linux;

struct LinuxUsbBulkMsgChannel_HostToDevice_Transfer {
    NrUsbBulkMsgChannel_Linux* owner;
    uint32_t tag; // 0x5A5A5A5A
    NrUsbTransfer* transfer;
    uint32_t length;
    unsigned char* data; // max transfer size + 4 bytes
};

struct LinuxUsbBulkMsgChannel_DeviceToHost_Transfer {
    MsgChannelPacket packet; // first: the router gives it back by this
    NrUsbBulkMsgChannel_Linux* owner;
    uint32_t tag; // 0xA5A5A5A5
    uint32_t index;
    NrUsbTransfer* transfer;
    uint32_t length;
    unsigned char* data; // max transfer size + 4 bytes
};

// Waits of the channel; tests pass shorter ones.
struct NrUsbBulkChannelWaits {
    unsigned timerPeriodMs = 200;
    unsigned startPolls = 50; // of startPollMs each, for the timer to start the channel
    unsigned startPollMs = 100;
    unsigned purgeSteps = 10; // of purgeStepMs each
    unsigned purgeStepMs = 100;
    unsigned stopPolls = 100; // of 10 ms, for the timer to stop it
    unsigned destroyStatePolls = 10; // of 500 ms
    unsigned destroyBlockPolls = 100; // of 100 ms, for the receive blocks
    // OUT transfers have a 5000 ms time-out; they are waited for before
    // their memory goes.
    unsigned destroyOutPolls = 60; // of 100 ms
    // How long a message waits for a transmit block before it is refused.
    unsigned txBlockWaitMs = 500;
};

class NrUsbBulkMsgChannel_Linux {
public:
    enum {
        kBlocks = 8, // receive blocks
        // Transmit blocks: enough OUT transfers queued that a stream is not
        // held up by the event thread handing blocks back (16 KiB at 512
        // bytes, a quarter of what a unit's window lets the host send).
        kTxBlocks = 32,
        kTxTag = 0x5A5A5A5A,
        kRxTag = static_cast<int>(0xA5A5A5A5),
        kOutTimeoutMs = 5000,
        kInTimeoutMs = 100,
        kNoTxBlock = -9103,
        kNoRxBlock = -9104,
        kMessageTooLong = kNrUsbErrorOverflow, // libusb's overflow (-8)
    };

    NrUsbBulkMsgChannel_Linux(TlpRouter* router, NrUsbBulkItf* itf, NrUsbBulkHandle* handle, NrUsbBulkDevice* device,
                              int inEndpoint, int outEndpoint, int maxTransferSize,
                              const NrUsbBulkChannelWaits& waits = NrUsbBulkChannelWaits());
    virtual ~NrUsbBulkMsgChannel_Linux();

    NrUsbBulkMsgChannel_Linux(const NrUsbBulkMsgChannel_Linux&) = delete;
    NrUsbBulkMsgChannel_Linux& operator=(const NrUsbBulkMsgChannel_Linux&) = delete;

    int initialize();
    int Open();
    void Close();

    MsgChannel* msgChannel() { return &fChannel; }
    MessageChannelState state() const { return fState.load(); }

    static int NrUsbBulkMsgChannel_Linux_queueOutPkt(MsgChannel* channel, MsgPacket* packet);
    static void NrUsbBulkMsgChannel_Linux_inPacketDone(MsgChannel* channel, MsgChannelPacket* packet, int status);

    int HandleQueueOutPkt(MsgPacket* packet);
    void HandleHostToDeviceCompletion(LinuxUsbBulkMsgChannel_HostToDevice_Transfer* block);
    int IssueDeviceToHostRequest();
    // Under fMutex: a receive block off the pending list and free again.
    void GiveBackRxBlock(LinuxUsbBulkMsgChannel_DeviceToHost_Transfer* block);
    void HandleDeviceToHostCompletion(LinuxUsbBulkMsgChannel_DeviceToHost_Transfer* block);
    void HandleInPacketDone(MsgChannelPacket* packet, int status);
    void HandleTimer(_Timer* timer);
    void execTasks();
    void CancelDeviceToHostRequests();

    static void FormatRawDataForDebug(const char* title, const unsigned char* data, unsigned count);
    static uint64_t currentTimeInMilliseconds();

    // A transfer callback's way in: the block's owner with the callback
    // counted, or null once the owner is gone (the block is then given back
    // to what the destroyed channel kept). Leave only after a non-null entry.
    static NrUsbBulkMsgChannel_Linux* EnterTransferCallback(NrUsbBulkMsgChannel_Linux** owner);
    void LeaveTransferCallback();
    struct KeptBlocks;

    // For tests: blocks free and IN requests with the backend.
    unsigned freeTxCount();
    unsigned freeRxCount();
    unsigned inRequestsSubmitted();

private:
    void freeBlocks();
    static void FreeBlockArrays(NrUsbBulkItf* itf, LinuxUsbBulkMsgChannel_HostToDevice_Transfer* txBlocks,
                                LinuxUsbBulkMsgChannel_DeviceToHost_Transfer* rxBlocks);

    MsgChannel fChannel; // first: the router's view of this channel
    NrUsbBulkItf* fItf;  // not owned, outlives the channel
    NrUsbBulkHandle* fHandle;
    [[maybe_unused]] NrUsbBulkDevice* fDevice; // the unit the channel belongs to; transfers go through the handle
    int32_t fInEndpoint;
    int32_t fOutEndpoint;
    _Timer fTimer;
    std::atomic<bool> fTimerInitialised; // changed under the timer group's mutex once opened
    TlpRouter* fRouter;
    LinuxUsbBulkMsgChannel_HostToDevice_Transfer* fTxBlocks;
    std::vector<LinuxUsbBulkMsgChannel_HostToDevice_Transfer*> fFreeTx;
    LinuxUsbBulkMsgChannel_DeviceToHost_Transfer* fRxBlocks;
    std::vector<LinuxUsbBulkMsgChannel_DeviceToHost_Transfer*> fFreeRx;
    std::vector<LinuxUsbBulkMsgChannel_DeviceToHost_Transfer*> fPendingRx; // submitted or held by the router
    std::mutex fMutex;                                                     // guards the lists and the two below
    std::condition_variable fTxFreed;
    std::condition_variable fBlocksBack; // a receive block is free again
    unsigned fInSubmitted; // IN requests with the backend
    bool fReadStalled;     // an IN completion found no free block
    std::atomic<MessageChannelState> fState;
    int32_t fMaxTransferSize;
    uint64_t fPreviousRunMs;
    std::atomic<bool> fPurging;
    std::atomic<bool> fClosing; // no new IN requests once Close cancels them; set under fMutex
    bool fRegistered;           // the routing entries are in the router
    NrUsbBulkChannelWaits fWaits;
    // Callbacks of the event and router threads still inside the channel
    // (a block may be back before its callback has returned); under fMutex.
    unsigned fCallbacksRunning;
    std::condition_variable fCallbacksDone;
    class CallbackScope;
};
