/*
 * Carries router messages over a pair of USB bulk endpoints. Outgoing packets are copied into a
 * free transmit block and submitted; incoming data is read by one request at a time, whose
 * completion hands the block to the router and issues the next request. initialize() allocates the
 * blocks and registers the channel, then Open() starts the timer and the reading, and Close()
 * cancels it. fMutex guards the block lists and counters, while a process-wide owner lock decides
 * whether a late completion still finds its channel. The destructor frees the blocks only when
 * none is in use elsewhere.
 */
#include "NrUsbBulkMsgChannel_Linux.h"

#include <chrono>
#include <cstring>
#include <new>
#include <sys/time.h>

#include "MsgRouter.h"
#include "MsgTransportProtocol.h"
#include "NrThreadPool.h"
#include "NrTrace.h"
#include "TlpRouter.h"

namespace {

// The block's owner field is passed by address, because it may be cleared by the destructor and
// must be read under the owner lock. Without an owner the block must not be touched again, as that
// call may just have freed it.
void HostToDeviceCallback(NrUsbTransfer* transfer)
{
    auto* block = static_cast<LinuxUsbBulkMsgChannel_HostToDevice_Transfer*>(transfer->userData);
    if (!block)
        return;
    NrUsbBulkMsgChannel_Linux* owner = NrUsbBulkMsgChannel_Linux::EnterTransferCallback(&block->owner);
    if (!owner)
        return;
    owner->HandleHostToDeviceCompletion(block);
    owner->LeaveTransferCallback();
}

// The same protocol as for the OUT direction. A successful enter has to be matched by a leave, or
// the destructor would wait for ever.
void DeviceToHostCallback(NrUsbTransfer* transfer)
{
    auto* block = static_cast<LinuxUsbBulkMsgChannel_DeviceToHost_Transfer*>(transfer->userData);
    if (!block)
        return;
    NrUsbBulkMsgChannel_Linux* owner = NrUsbBulkMsgChannel_Linux::EnterTransferCallback(&block->owner);
    if (!owner)
        return;
    owner->HandleDeviceToHostCompletion(block);
    owner->LeaveTransferCallback();
}

void ChannelTimerCallback(_Timer* timer)
{
    auto* channel = static_cast<NrUsbBulkMsgChannel_Linux*>(timer->context);
    if (channel)
        channel->HandleTimer(timer);
}

// Taken from the steady clock, so differences stay right when the system time is changed.
uint64_t monotonicMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

const char* stateName(MessageChannelState s)
{
    return MessageChannelStateName(s);
}

} // namespace

// The blocks of a channel that was destroyed while the backend still held
// some of its transfers: each late completion gives one back, and the last
// one frees them all (the backend allows freeing a transfer in its callback).
struct NrUsbBulkMsgChannel_Linux::KeptBlocks {
    // These fields are all that is needed to free the memory once the channel is gone. The counter
    // falls by one for each late completion.
    NrUsbBulkItf* itf;
    LinuxUsbBulkMsgChannel_HostToDevice_Transfer* tx;
    LinuxUsbBulkMsgChannel_DeviceToHost_Transfer* rx;
    unsigned outstanding;

    // Tells whether an address lies inside either block array. This is how a late completion,
    // which knows just the address of its block's owner field, finds the set it belongs to.
    bool holds(const void* where) const
    {
        auto* p = static_cast<const unsigned char*>(where);
        auto* t = reinterpret_cast<const unsigned char*>(tx);
        auto* r = reinterpret_cast<const unsigned char*>(rx);
        return (p >= t && p < t + sizeof(*tx) * kTxBlocks) || (p >= r && p < r + sizeof(*rx) * kBlocks);
    }
};

namespace {

// Guards the blocks' owner fields against the destructor that clears them,
// and the list of kept blocks.
std::mutex& OwnerLock()
{
    static std::mutex lock;
    return lock;
}

// One list for the whole process, since a late completion has no channel left to ask.
std::vector<NrUsbBulkMsgChannel_Linux::KeptBlocks*>& KeptList()
{
    static std::vector<NrUsbBulkMsgChannel_Linux::KeptBlocks*> list;
    return list;
}

} // namespace

// With a living owner it counts the callback as running and returns the channel, which the
// destructor then waits for. Without one it ticks off a late completion against the kept blocks
// and returns null. The count is raised while the owner lock is still held, so the destructor
// cannot slip in between finding the channel and counting.
NrUsbBulkMsgChannel_Linux* NrUsbBulkMsgChannel_Linux::EnterTransferCallback(NrUsbBulkMsgChannel_Linux** owner)
{
    KeptBlocks* last = nullptr;
    {
        std::lock_guard<std::mutex> hold(OwnerLock());
        if (NrUsbBulkMsgChannel_Linux* channel = *owner) {
            // The lock order is owner lock first, then fMutex, as in the destructor. The reverse
            // order elsewhere could deadlock.
            std::lock_guard<std::mutex> inner(channel->fMutex);
            channel->fCallbacksRunning++;
            return channel;
        }
        auto& list = KeptList();
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (!(*it)->holds(owner))
                continue;
            if (--(*it)->outstanding == 0) {
                last = *it;
                list.erase(it);
            }
            break;
        }
    }
    // Freed after the owner lock is released. The entry has already left the list, so no other
    // thread can reach it.
    if (last) {
        _NrTrace("NrUsbBulkMsgChannel_Linux - last late transfer back, kept blocks freed\n");
        FreeBlockArrays(last->itf, last->tx, last->rx);
        delete last;
    }
    return nullptr;
}

// The counterpart of a successful EnterTransferCallback(). The channel must not be used after it,
// because the destructor may go on as soon as the count is 0.
void NrUsbBulkMsgChannel_Linux::LeaveTransferCallback()
{
    std::lock_guard<std::mutex> hold(fMutex);
    if (--fCallbacksRunning == 0)
        fCallbacksDone.notify_all();
}

// Counts a callback that comes from the router, where the channel is already known and no owner
// lookup is needed. It shares the counter with the transfer callbacks, so one wait in the
// destructor covers both kinds.
class NrUsbBulkMsgChannel_Linux::CallbackScope {
public:
    explicit CallbackScope(NrUsbBulkMsgChannel_Linux* channel) : fChannel(channel)
    {
        std::lock_guard<std::mutex> hold(fChannel->fMutex);
        fChannel->fCallbacksRunning++;
    }
    ~CallbackScope()
    {
        std::lock_guard<std::mutex> hold(fChannel->fMutex);
        if (--fChannel->fCallbacksRunning == 0)
            fChannel->fCallbacksDone.notify_all();
    }

private:
    NrUsbBulkMsgChannel_Linux* fChannel;
};

// Allocates nothing and submits nothing; that is left to initialize() and Open(). A negative
// transfer size becomes 0, which keeps the later conversions to unsigned types in range.
NrUsbBulkMsgChannel_Linux::NrUsbBulkMsgChannel_Linux(TlpRouter* router, NrUsbBulkItf* itf, NrUsbBulkHandle* handle,
                                                     NrUsbBulkDevice* device, int inEndpoint, int outEndpoint,
                                                     int maxTransferSize, const NrUsbBulkChannelWaits& waits)
    : fItf(itf), fHandle(handle), fDevice(device), fInEndpoint(inEndpoint), fOutEndpoint(outEndpoint),
      fTimerInitialised(false), fRouter(router), fTxBlocks(nullptr), fRxBlocks(nullptr), fInSubmitted(0),
      fReadStalled(false), fState(STOPPED), fMaxTransferSize(maxTransferSize > 0 ? maxTransferSize : 0),
      fPreviousRunMs(0), fPurging(false), fClosing(false), fRegistered(false), fWaits(waits), fCallbacksRunning(0)
{
    // Both structures are cleared before the context is set, as clearing them later would wipe it.
    std::memset(&fChannel, 0, sizeof(fChannel));
    std::memset(&fTimer, 0, sizeof(fTimer));
    fChannel.context = this;
    _NrTrace("NrUsbBulkMsgChannel_Linux::NrUsbBulkMsgChannel_Linux(maxTransferSize %d)\n", maxTransferSize);
}

int NrUsbBulkMsgChannel_Linux::initialize()
{
    // Once blocks exist a further call changes nothing and reports success.
    if (fTxBlocks || fRxBlocks)
        return 0;
    // Four bytes more than the largest message, because an outgoing length is rounded up to a
    // multiple of 4. A maximum of 61 bytes is sent as 64, and the area has 65.
    size_t area = static_cast<size_t>(fMaxTransferSize) + 4;
    // The trailing parentheses zero every block. If a later allocation fails, the blocks not yet
    // reached hold null pointers and freeBlocks() can pass over them.
    fTxBlocks = new (std::nothrow) LinuxUsbBulkMsgChannel_HostToDevice_Transfer[kTxBlocks]();
    fRxBlocks = new (std::nothrow) LinuxUsbBulkMsgChannel_DeviceToHost_Transfer[kBlocks]();
    bool ok = fTxBlocks && fRxBlocks && fItf;
    for (unsigned i = 0; ok && i < kTxBlocks; ++i) {
        auto& tx = fTxBlocks[i];
        tx.owner = this;
        tx.tag = kTxTag;
        tx.data = new (std::nothrow) unsigned char[area]();
        tx.transfer = fItf->allocTransfer();
        ok = tx.data && tx.transfer;
        if (ok)
            fFreeTx.push_back(&tx);
    }
    for (unsigned i = 0; ok && i < kBlocks; ++i) {
        auto& rx = fRxBlocks[i];
        rx.owner = this;
        rx.tag = static_cast<uint32_t>(kRxTag);
        rx.index = i;
        rx.data = new (std::nothrow) unsigned char[area]();
        rx.transfer = fItf->allocTransfer();
        ok = rx.data && rx.transfer;
        if (ok)
            fFreeRx.push_back(&rx);
    }
    if (!ok) {
        _NrTrace("NrUsbBulkMsgChannel_Linux::initialize() : Unable to instance txPackets memory\n");
        freeBlocks();
        return -2;
    }
    if (!fRouter)
        return -2;
    // The channel's fields are filled in before it is added, because the router can call its
    // functions from then on.
    fChannel.router = &fRouter->router;
    fChannel.mtu = static_cast<uint32_t>(fMaxTransferSize);
    fChannel.queueOut = NrUsbBulkMsgChannel_Linux_queueOutPkt;
    fChannel.inPacketDone = NrUsbBulkMsgChannel_Linux_inPacketDone;
    fChannel.context = this;
    MsgRouter_AddChannel(&fRouter->router, &fChannel);
    int r = MsgRouter_AddRoutingEntry(&fRouter->router, 0x0300, 0x00FF, 0, &fChannel);
    if (r < 0) {
        _NrTrace("NrUsbBulkMsgChannel_Linux::initialize() : MsgRouter_AddRoutingEntry() failed, response %d\n", r);
        return r;
    }
    fRegistered = true;
    return 0;
}

// Static, because it also runs for blocks whose channel no longer exists. It accepts null arrays
// and partly filled blocks. No transfer may be with the backend any more when it is called.
void NrUsbBulkMsgChannel_Linux::FreeBlockArrays(NrUsbBulkItf* itf, LinuxUsbBulkMsgChannel_HostToDevice_Transfer* txBlocks,
                                                LinuxUsbBulkMsgChannel_DeviceToHost_Transfer* rxBlocks)
{
    if (txBlocks) {
        for (unsigned i = 0; i < kTxBlocks; ++i) {
            auto& tx = txBlocks[i];
            // The tag was written at initialisation, so a different value means the block was
            // overwritten. Its transfer and data pointers are then left alone and not freed.
            if (tx.tag != kTxTag && tx.transfer) {
                _NrTrace("NrUsbBulkMsgChannel_Linux::~NrUsbBulkMsgChannel_Linux() - MISALIGNED Tx transfer packet\n");
                continue;
            }
            if (tx.transfer)
                itf->freeTransfer(tx.transfer);
            delete[] tx.data;
        }
        delete[] txBlocks;
    }
    if (rxBlocks) {
        for (unsigned i = 0; i < kBlocks; ++i) {
            auto& rx = rxBlocks[i];
            if (rx.tag != static_cast<uint32_t>(kRxTag) && rx.transfer) {
                _NrTrace("NrUsbBulkMsgChannel_Linux::~NrUsbBulkMsgChannel_Linux() - MISALIGNED Rx transfer packet\n");
                continue;
            }
            if (rx.transfer)
                itf->freeTransfer(rx.transfer);
            delete[] rx.data;
        }
        delete[] rxBlocks;
    }
}

// The lists hold pointers into the arrays, so they are emptied together with them.
void NrUsbBulkMsgChannel_Linux::freeBlocks()
{
    FreeBlockArrays(fItf, fTxBlocks, fRxBlocks);
    fTxBlocks = nullptr;
    fRxBlocks = nullptr;
    fFreeTx.clear();
    fFreeRx.clear();
    fPendingRx.clear();
}

// Goes from STOPPED over SYNCHING to RUNNING, starts the first IN request and then sits out the
// purge time. It blocks the caller for purgeSteps times purgeStepMs, with 5 steps of 20 ms for
// about 100 ms. An open channel is left as it is and gives 0. A failure on the way ends in Close()
// and returns the error.
int NrUsbBulkMsgChannel_Linux::Open()
{
    _NrTrace("NrUsbBulkMsgChannel_Linux::Open()\n");
    if (fState.load() != STOPPED) {
        _NrTrace("NrUsbBulkMsgChannel_Linux::Open(), already running\n");
        return 0;
    }
    if (!fRouter || !fTxBlocks)
        return -2;
    // Must be cleared before the first request, since IssueDeviceToHostRequest() sends nothing
    // while it is set.
    fClosing.store(false);
    fState.store(SYNCHING);
    // Set before reading starts, so that no old data can reach the router ahead of it.
    fPurging.store(true);
    Timer_Init(&fTimer, &fRouter->timerGroup, ChannelTimerCallback, this, 0);
    fTimerInitialised.store(true);
    int r = Timer_StartPeriodic(&fTimer, TimerClock_FromMilliseconds(fWaits.timerPeriodMs));
    if (r >= 0)
        r = MsgRouter_HandleChannelEvent(&fRouter->router, &fChannel, kMsgChannelConnected);
    if (r >= 0) {
        // The start is not left to the next timer run: the channel runs now.
        Mutex_Acquire(&fRouter->timerGroup.mutex);
        execTasks();
        Mutex_Release(&fRouter->timerGroup.mutex);
        for (unsigned i = 0; i < fWaits.startPolls && fState.load() != RUNNING; ++i) {
            _NrTrace("NrUsbBulkMsgChannel_Linux::Open() - WAITING for bulkIn message channel to start, state %d\n",
                     static_cast<int>(fState.load()));
            NrThreadPool::sleep(fWaits.startPollMs);
        }
        _NrTrace("NrUsbBulkMsgChannel_Linux::Open() issuing DeviceToHost request......\n");
        r = IssueDeviceToHostRequest();
        _NrTrace("NrUsbBulkMsgChannel_Linux::Open() state == %s\n", stateName(fState.load()));
        // What the unit sent before this connection is received and dropped.
        for (unsigned i = 0; i < fWaits.purgeSteps; ++i) {
            _NrTrace("NrUsbBulkMsgChannel_Linux::Open() purging--\n");
            NrThreadPool::sleep(fWaits.purgeStepMs);
        }
        fPurging.store(false);
        if (r >= 0)
            return r;
    }
    fPurging.store(false);
    _NrTrace("NrUsbBulkMsgChannel_Linux::Open() - msg channel problem\n");
    Close();
    return r;
}

// Runs on each period of the timer and does the state steps that Open() and Close() have not
// already done themselves.
void NrUsbBulkMsgChannel_Linux::HandleTimer(_Timer*)
{
    execTasks();
}

// Performs the two pending transitions, SYNCHING to RUNNING and STOPPING to STOPPED, and leaves
// other states alone. Open() and Close() hold the timer group's mutex around it, because the
// stopping branch takes the timer out of the group.
void NrUsbBulkMsgChannel_Linux::execTasks()
{
    uint64_t now = monotonicMs();
    MessageChannelState s = fState.load();
    // Traces a timer that runs late. A previous run at 1000 and this one at 1600 give 600 ms and a
    // trace line; 0 means there was no earlier run to compare with.
    if (fPreviousRunMs && now - fPreviousRunMs > 500)
        _NrTrace("NrUsbBulkMsgChannel_Linux::execTasks() - state %s, delta time %u\n", stateName(s),
                 static_cast<unsigned>(now - fPreviousRunMs));
    fPreviousRunMs = now;
    if (s == SYNCHING) {
        _NrTrace("NrUsbBulkMsgChannel_Linux::execTasks() - state %s, transitioning to %s\n", stateName(s),
                 stateName(RUNNING));
        fState.store(RUNNING);
    } else if (s == STOPPING) {
        _NrTrace("NrUsbBulkMsgChannel_Linux::execTasks() - state %s, transitioning to %s\n", stateName(s),
                 stateName(STOPPED));
        // The group mutex is held: the timer leaves the group here.
        Timer_Stop(&fTimer);
        Timer_Destroy(&fTimer);
        fTimerInitialised.store(false);
        fState.store(STOPPED);
    }
}

// Stops the timer, bars new requests and cancels the pending IN request, but does not wait for its
// completion; the destructor does that. On a stopped channel it only sets the closing flag again,
// so repeated calls do no harm.
void NrUsbBulkMsgChannel_Linux::Close()
{
    _NrTrace("NrUsbBulkMsgChannel_Linux::Close(), current state %s\n", stateName(fState.load()));
    if (fState.load() != STOPPED) {
        _NrTrace("NrUsbBulkMsgChannel_Linux::Close(), starting process to stop the message channel\n");
        fState.store(STOPPING);
        // The stop is not left to the next timer run either.
        if (fRouter) {
            Mutex_Acquire(&fRouter->timerGroup.mutex);
            // Without an initialised timer there is nothing for execTasks() to stop, so the state
            // is set directly.
            if (fTimerInitialised.load())
                execTasks();
            else
                fState.store(STOPPED);
            Mutex_Release(&fRouter->timerGroup.mutex);
        }
        // Normally ends on the first pass, as the step above has already reached STOPPED.
        for (unsigned i = 0; i < fWaits.stopPolls; ++i) {
            if (fState.load() == STOPPED) {
                _NrTrace("NrUsbBulkMsgChannel_Linux::Close() - noting the stop of message channel\n");
                break;
            }
            NrThreadPool::sleep(10);
        }
        {
            // Under the lock a request being taken is either on the list
            // cancelled next or sees the flag.
            std::lock_guard<std::mutex> hold(fMutex);
            fClosing.store(true);
        }
        // Comes after the flag is set. The cancelled request's completion then tries to issue a
        // successor and is turned away.
        CancelDeviceToHostRequests();
    }
    // Closed, whatever stopped it: nothing more goes to the backend.
    fClosing.store(true);
    _NrTrace("NrUsbBulkMsgChannel_Linux::Close() - done, state = %s\n", stateName(fState.load()));
}

// The router knows plain functions only, so the channel is recovered from the context pointer.
int NrUsbBulkMsgChannel_Linux::NrUsbBulkMsgChannel_Linux_queueOutPkt(MsgChannel* channel, MsgPacket* packet)
{
    auto* self = channel ? static_cast<NrUsbBulkMsgChannel_Linux*>(channel->context) : nullptr;
    return self ? self->HandleQueueOutPkt(packet) : -1;
}

// Copies the message into a transmit block and submits it. A return of 0 means the backend took
// it, not that the device received it; a later transfer error is only traced. A message above the
// transfer size is refused before a block is taken.
int NrUsbBulkMsgChannel_Linux::HandleQueueOutPkt(MsgPacket* packet)
{
    if (!packet || packet->totalLength > static_cast<uint64_t>(fMaxTransferSize))
        return kMessageTooLong;
    LinuxUsbBulkMsgChannel_HostToDevice_Transfer* block = nullptr;
    {
        std::unique_lock<std::mutex> hold(fMutex);
        // A stream sends faster than eight transfers complete: a block that
        // is on its way back is waited for a little before the message is
        // refused (which would fail the stream).
        if (fFreeTx.empty() && fWaits.txBlockWaitMs && !fClosing.load())
            fTxFreed.wait_for(hold, std::chrono::milliseconds(fWaits.txBlockWaitMs),
                              [this] { return !fFreeTx.empty() || fClosing.load(); });
        // A sender that found the channel just before it was closed (the
        // router looks its target up outside its lock) gets no block: the
        // closing channel waits only for the blocks it lent, and an OUT
        // transfer submitted after that would outlive the connection.
        if (fClosing.load()) {
            _NrTrace("HandleQueueOutPkt() : channel closed\n");
            return kNoTxBlock;
        }
        if (!fFreeTx.empty()) {
            // Taken from the front and given back at the end, so the blocks are used in turn.
            block = fFreeTx.front();
            fFreeTx.erase(fFreeTx.begin());
        }
    }
    if (!block) {
        _NrTrace("HandleQueueOutPkt() : insufficient resources\n");
        return kNoTxBlock;
    }
    block->length = static_cast<uint32_t>(packet->totalLength);
    // Clears the whole area, so the padding bytes after the message are zero and nothing of an
    // earlier message goes out.
    std::memset(block->data, 0, static_cast<size_t>(fMaxTransferSize) + 4);
    MsgSegmentIter iter;
    MsgSegmentIter_Init(&iter, packet);
    MsgSegmentIter_Read(&iter, block->data, block->length);

    NrUsbTransfer* t = block->transfer;
    t->handle = fHandle;
    t->endpoint = static_cast<uint8_t>(fOutEndpoint);
    t->timeout = kOutTimeoutMs;
    t->buffer = block->data;
    // Rounds the length up to a multiple of 4: 61 becomes 64, and 64 stays 64. block->length keeps
    // the true size.
    t->length = static_cast<int>((block->length + 3) & ~3u);
    t->userData = block;
    t->callback = HostToDeviceCallback;
    t->status = kNrUsbTransferCompleted;
    t->actualLength = 0;
    // Submitted without fMutex, because the completion takes that lock. On success the block
    // belongs to the backend and is not touched again here.
    int r = fItf->submitTransfer(t);
    if (r < 0) {
        _NrTrace("HandleQueueOutPkt() - libusb_submit_transfer() failed response %d\n", r);
        std::lock_guard<std::mutex> hold(fMutex);
        // A refused transfer brings no completion, so the block has to be returned here or it
        // would be lost to later senders.
        fFreeTx.push_back(block);
        return r;
    }
    // The bytes are copied: the sender's ring space may go at once.
    if (packet->completion)
        packet->completion(packet->context, packet, r);
    return 0;
}

// Gives the block back whatever the status was, as a failed transfer is not repeated. The
// notification wakes both a sender waiting for a block and the destructor waiting for all of them.
void NrUsbBulkMsgChannel_Linux::HandleHostToDeviceCompletion(LinuxUsbBulkMsgChannel_HostToDevice_Transfer* block)
{
    if (block->transfer->status != kNrUsbTransferCompleted)
        _NrTrace("NrUsbBulkMsgChannel_Linux::HandleHostToDeviceCompletion() transfer FAILED, status %d\n",
                 static_cast<int>(block->transfer->status));
    std::lock_guard<std::mutex> hold(fMutex);
    fFreeTx.push_back(block);
    fTxFreed.notify_all();
}

// Takes a free block and submits it as the next IN request. It returns 0 without doing anything
// when the channel is stopped or closing, or when a request is already out, so callers need not
// check first. With no free block it returns kNoRxBlock.
int NrUsbBulkMsgChannel_Linux::IssueDeviceToHostRequest()
{
    LinuxUsbBulkMsgChannel_DeviceToHost_Transfer* block = nullptr;
    int r = 0;
    {
        std::lock_guard<std::mutex> hold(fMutex);
        // Checked with the block taken, in one step against Close()'s list
        // of pending requests: a request taken after that list never goes out.
        const MessageChannelState s = fState.load();
        if (s == STOPPED || s == FINISHED || fClosing.load()) {
            _NrTrace("IssueDeviceToHostRequest() channel stopped or finished\n");
            return 0;
        }
        // Exactly one IN request is outstanding.
        if (fInSubmitted > 0)
            return 0;
        if (fFreeRx.empty()) {
            // Remembers that reading has stopped for want of a block. The next block the router
            // returns then starts it again.
            fReadStalled = true;
            r = kNoRxBlock;
        } else {
            block = fFreeRx.front();
            fFreeRx.erase(fFreeRx.begin());
            // Filled before a canceller can see it on the pending list.
            NrUsbTransfer* t = block->transfer;
            t->handle = fHandle;
            t->endpoint = static_cast<uint8_t>(fInEndpoint);
            t->timeout = kInTimeoutMs;
            t->buffer = block->data;
            t->length = fMaxTransferSize;
            t->userData = block;
            t->callback = DeviceToHostCallback;
            t->status = kNrUsbTransferCompleted;
            t->actualLength = 0;
            fPendingRx.push_back(block);
            // Counted before the submission, so that a second caller arriving in between does not
            // send another request.
            fInSubmitted++;
        }
    }
    if (block) {
        // fMutex is free during the call. A completion arriving at once on another thread can then
        // take it and do its work.
        r = fItf->submitTransfer(block->transfer);
        bool cancel = false;
        {
            std::lock_guard<std::mutex> hold(fMutex);
            if (r >= 0) {
                // Close() came between the take and the submission: its
                // cancel found nothing with the backend yet, so it is done here.
                cancel = fClosing.load();
            } else {
                // Undoes the counting and the pending entry made above, since no completion will
                // come for this block.
                fInSubmitted--;
                GiveBackRxBlock(block);
                _NrTrace("IssueDeviceToHostRequest() - libusb_submit_transfer() failed response %d, rxTranferList %d "
                         "of %d\n",
                         r, static_cast<int>(fFreeRx.size()), static_cast<int>(kBlocks));
            }
        }
        if (r >= 0) {
            if (cancel) {
                _NrTrace("IssueDeviceToHostRequest() - channel closed during the submission, cancelling request "
                         "0x%x\n",
                         block->index);
                fItf->cancelTransfer(block->transfer);
            }
            return 0;
        }
    }
    _NrTrace("IssueDeviceToHostRequest() FAILING, response = %d\n", r);
    return r;
}

// The caller must hold fMutex. The block moves from the pending list to the free list, and the
// notification lets the destructor check whether all are back.
void NrUsbBulkMsgChannel_Linux::GiveBackRxBlock(LinuxUsbBulkMsgChannel_DeviceToHost_Transfer* block)
{
    for (auto it = fPendingRx.begin(); it != fPendingRx.end(); ++it) {
        if (*it == block) {
            fPendingRx.erase(it);
            break;
        }
    }
    fFreeRx.push_back(block);
    fBlocksBack.notify_all();
}

// Decides whether the data goes to the router and then issues the next request, which is what
// keeps reading going. Even a read that timed out or was dropped leads to a new request, while a
// closed channel turns it away.
void NrUsbBulkMsgChannel_Linux::HandleDeviceToHostCompletion(LinuxUsbBulkMsgChannel_DeviceToHost_Transfer* block)
{
    NrUsbTransfer* t = block->transfer;
    // Copied before the block is passed on. The router may return it at once and the transfer may
    // be refilled before the status is tested at the end.
    const int32_t status = t->status;
    if (t->status == kNrUsbTransferCancelled)
        _NrTrace("NrUsbBulkMsgChannel_Linux::HandleDeviceToHostCompletion(LIBUSB_TRANSFER_CANCELLED)\n");
    bool purging = fPurging.load();
    if (purging)
        _NrTrace("NrUsbBulkMsgChannel_Linux::HandleDeviceToHostCompletion() purging-- status %d, actual_length %d\n",
                 static_cast<int>(t->status), t->actualLength);
    // The number of bytes decides, not the status: a read that timed out after receiving some data
    // is still delivered. An empty one is not.
    bool deliver = t->actualLength >= 1 && !purging;
    {
        std::lock_guard<std::mutex> hold(fMutex);
        // The request is over, even if the router keeps its block. Lowering the count here allows
        // the next read to start with another block while this one is being processed.
        if (fInSubmitted > 0)
            fInSubmitted--;
        if (!deliver) {
            GiveBackRxBlock(block);
        }
    }
    if (!deliver) {
        if (t->status != kNrUsbTransferTimedOut && t->status != kNrUsbTransferCompleted)
            _NrTrace("NrUsbBulkMsgChannel_Linux::HandleDeviceToHostCompletion() - status %d\n",
                     static_cast<int>(t->status));
    } else {
        uint32_t n = static_cast<uint32_t>(t->actualLength);
        // Keeps the length within the size that was requested, whatever the backend reports.
        if (n > static_cast<uint32_t>(fMaxTransferSize))
            n = static_cast<uint32_t>(fMaxTransferSize);
        block->length = n;
        block->packet.kind = kMsgChannelPacketRaw;
        block->packet.channel = &fChannel;
        block->packet.data = block->data;
        block->packet.length = n;
        block->packet.refCount = 0;
        // From here the block is the router's until it calls the in-packet-done function. It stays
        // on the pending list for that time and is not free for a new request.
        MsgRouter_HandleChannelInPacket(&fRouter->router, &block->packet);
    }
    // A device that is gone gets no further requests.
    if (status == kNrUsbTransferNoDevice)
        return;
    int r = IssueDeviceToHostRequest();
    if (r < 0)
        _NrTrace("NrUsbBulkMsgChannel_Linux::HandleDeviceToHostCompletion() - IssueDeviceToHostRequest() failed, "
                 "response %d\n",
                 r);
}

void NrUsbBulkMsgChannel_Linux::NrUsbBulkMsgChannel_Linux_inPacketDone(MsgChannel* channel, MsgChannelPacket* packet,
                                                                       int status)
{
    auto* self = channel ? static_cast<NrUsbBulkMsgChannel_Linux*>(channel->context) : nullptr;
    if (self)
        self->HandleInPacketDone(packet, status);
}

void NrUsbBulkMsgChannel_Linux::HandleInPacketDone(MsgChannelPacket* packet, int)
{
    // Keeps the destructor from finishing while this function runs. Returning the block may be
    // just what the destructor is waiting for, and fChannel's members are still used after that.
    CallbackScope scope(this);
    // The cast works only if the packet lies at the very start of the block, so that both have the
    // same address.
    auto* block = reinterpret_cast<LinuxUsbBulkMsgChannel_DeviceToHost_Transfer*>(packet);
    bool resume = false;
    {
        std::lock_guard<std::mutex> hold(fMutex);
        GiveBackRxBlock(block);
        // Read and cleared in one step under the lock, so that one stall leads to one restart.
        resume = fReadStalled;
        fReadStalled = false;
    }
    // Reading stopped while the router held every block: it resumes now.
    if (resume)
        IssueDeviceToHostRequest();
}

// Works on a copy of the list, so that the cancel calls are made without fMutex. The completions
// they cause need that lock to give their blocks back.
void NrUsbBulkMsgChannel_Linux::CancelDeviceToHostRequests()
{
    std::vector<LinuxUsbBulkMsgChannel_DeviceToHost_Transfer*> cancel;
    {
        std::lock_guard<std::mutex> hold(fMutex);
        _NrTrace("NrUsbBulkMsgChannel_Linux::CancelDeviceToHostRequests() initialize pendingTransferList size %d\n",
                 static_cast<int>(fPendingRx.size()));
        // Blocks the router holds come back through in-packet-done; only
        // the one with the backend is cancelled.
        cancel = fPendingRx;
    }
    for (auto* block : cancel) {
        _NrTrace("NrUsbBulkMsgChannel_Linux::CancelDeviceToHostRequests() - cancelling request 0x%x, "
                 "pendingTransferList size %d\n",
                 block->index, static_cast<int>(cancel.size()));
        fItf->cancelTransfer(block->transfer);
    }
}

// Stops the channel, takes it out of the router and waits a limited time for the blocks. If some
// are still out it leaves them to KeptBlocks and goes without freeing them. It must not run inside
// one of the channel's own callbacks, because it waits for those to end.
NrUsbBulkMsgChannel_Linux::~NrUsbBulkMsgChannel_Linux()
{
    Close();
    _NrTrace("NrUsbBulkMsgChannel_Linux::~NrUsbBulkMsgChannel_Linux() - verifying that it is safe to destroy bulkIn "
             "message channel, state %d\n",
             static_cast<int>(fState.load()));
    // Waits at most destroyStatePolls times half a second.
    for (unsigned i = 0; i < fWaits.destroyStatePolls && fState.load() != STOPPED; ++i) {
        _NrTrace("NrUsbBulkMsgChannel_Linux::~NrUsbBulkMsgChannel_Linux() - WAITING for bulkIn message channel to "
                 "stop, state %d\n",
                 static_cast<int>(fState.load()));
        NrThreadPool::sleep(500);
    }
    _NrTrace("NrUsbBulkMsgChannel_Linux::~NrUsbBulkMsgChannel_Linux() - should be safe to destruct, state %d\n",
             static_cast<int>(fState.load()));
    // A timer the timer thread never stopped must not outlive the channel.
    if (fRouter) {
        Mutex_Acquire(&fRouter->timerGroup.mutex);
        if (fTimerInitialised.load()) {
            Timer_Stop(&fTimer);
            Timer_Destroy(&fTimer);
            fTimerInitialised.store(false);
        }
        Mutex_Release(&fRouter->timerGroup.mutex);
    }
    if (fRouter && fRegistered) {
        // Taken out of the router before the wait for blocks.
        MsgRouter_RemoveChannel(&fRouter->router, &fChannel);
        fRegistered = false;
    }
    for (unsigned i = 0; fRxBlocks && i < fWaits.destroyBlockPolls; ++i) {
        // Woken as soon as a block comes back, not after a fixed sleep.
        bool back = false;
        {
            std::unique_lock<std::mutex> hold(fMutex);
            // The first pass only looks, and later ones wait up to 100 ms each. With 3 polls that
            // makes 0, 100 and 100 ms, with another cancel after every pass that fails.
            back = fBlocksBack.wait_for(hold, std::chrono::milliseconds(i == 0 ? 0 : 100),
                                        [this] { return fFreeRx.size() == kBlocks; });
        }
        if (back) {
            _NrTrace("NrUsbBulkMsgChannel_Linux::~NrUsbBulkMsgChannel_Linux() all device to host requests accounted "
                     "for\n");
            break;
        }
        _NrTrace("NrUsbBulkMsgChannel_Linux::~NrUsbBulkMsgChannel_Linux() waiting for device to host request to "
                 "complete, rxTransferList.size() %d, txTransferList.size() %d\n",
                 static_cast<int>(freeRxCount()), static_cast<int>(freeTxCount()));
        CancelDeviceToHostRequests();
    }
    // OUT transfers run up to their 5000 ms time-out; their memory stays
    // until each has come back.
    if (fTxBlocks) {
        std::unique_lock<std::mutex> hold(fMutex);
        // With 60 polls this waits up to 6000 ms, longer than the transfer time-out, and it ends
        // as soon as the last block is back.
        fTxFreed.wait_for(hold, std::chrono::milliseconds(100ull * fWaits.destroyOutPolls),
                          [this] { return fFreeTx.size() == kTxBlocks; });
    }
    // A channel without blocks has no transfer that could come back, so there is nothing to detach
    // or free.
    if (!fTxBlocks && !fRxBlocks)
        return;
    KeptBlocks* kept = nullptr;
    {
        // From here no transfer callback reaches this channel: the ones
        // already inside finish, later ones find no owner.
        std::lock_guard<std::mutex> owners(OwnerLock());
        for (unsigned i = 0; fTxBlocks && i < kTxBlocks; ++i)
            fTxBlocks[i].owner = nullptr;
        for (unsigned i = 0; fRxBlocks && i < kBlocks; ++i)
            fRxBlocks[i].owner = nullptr;
        std::unique_lock<std::mutex> hold(fMutex);
        fCallbacksDone.wait(hold, [this] { return fCallbacksRunning == 0; });
        // Counts the completions still to come. With 8 transmit blocks of which 6 are free, and
        // one IN request out, the result is 3, and the third late completion frees everything.
        unsigned outstanding = 0;
        if (fTxBlocks)
            outstanding += kTxBlocks - static_cast<unsigned>(fFreeTx.size());
        // A receive block the router still holds comes back through the
        // router, not the backend: only the one with the backend counts.
        if (fRxBlocks)
            outstanding += fInSubmitted;
        // One the router never gave back keeps the blocks for good.
        if (fRxBlocks && fFreeRx.size() + fInSubmitted < kBlocks)
            outstanding += kBlocks;
        if (outstanding) {
            kept = new KeptBlocks{fItf, fTxBlocks, fRxBlocks, outstanding};
            // Listed before the owner lock is released. A late completion that finds its owner
            // cleared is then sure to find this entry as well.
            KeptList().push_back(kept);
        }
    }
    {
        // A router callback that already gave its block back may still be running.
        std::unique_lock<std::mutex> hold(fMutex);
        fCallbacksDone.wait(hold, [this] { return fCallbacksRunning == 0; });
    }
    if (kept) {
        // Freeing a transfer the backend still holds would corrupt memory:
        // the blocks go when the last of them is back.
        _NrTrace("NrUsbBulkMsgChannel_Linux::~NrUsbBulkMsgChannel_Linux() - transfers still outstanding (rx free %d, "
                 "tx free %d), blocks kept\n",
                 static_cast<int>(freeRxCount()), static_cast<int>(freeTxCount()));
        // The blocks now belong to the list entry, which may already have freed them, so the
        // channel drops its pointers.
        fTxBlocks = nullptr;
        fRxBlocks = nullptr;
        return;
    }
    freeBlocks();
}

// Takes fMutex itself, so it must not be called with the lock held. The same goes for the two
// getters below.
unsigned NrUsbBulkMsgChannel_Linux::freeTxCount()
{
    std::lock_guard<std::mutex> hold(fMutex);
    return static_cast<unsigned>(fFreeTx.size());
}

unsigned NrUsbBulkMsgChannel_Linux::freeRxCount()
{
    std::lock_guard<std::mutex> hold(fMutex);
    return static_cast<unsigned>(fFreeRx.size());
}

// Either 0 or 1, as a new request is refused while one is out.
unsigned NrUsbBulkMsgChannel_Linux::inRequestsSubmitted()
{
    std::lock_guard<std::mutex> hold(fMutex);
    return fInSubmitted;
}

// Prints whole groups of four bytes as little-endian words and the rest one by one. The bytes 01
// 02 03 04 05 give 0x04030201 and then 0x05. A null title prints as empty.
void NrUsbBulkMsgChannel_Linux::FormatRawDataForDebug(const char* title, const unsigned char* data, unsigned count)
{
    _NrTrace("[%s--------]\n", title ? title : "");
    unsigned words = count / 4;
    for (unsigned i = 0; i < words; ++i) {
        uint32_t w = static_cast<uint32_t>(data[4 * i]) | static_cast<uint32_t>(data[4 * i + 1]) << 8 |
                     static_cast<uint32_t>(data[4 * i + 2]) << 16 | static_cast<uint32_t>(data[4 * i + 3]) << 24;
        _NrTrace("\t\t : 0x%08x\n", w);
    }
    for (unsigned i = words * 4; i < count; ++i)
        _NrTrace("\t\t : 0x%02x\n", data[i]);
}

// Wall-clock time, which can jump when the system time is set, so it does not suit measuring
// intervals as monotonicMs() does. 12 s and 345678 µs give 12345.
uint64_t NrUsbBulkMsgChannel_Linux::currentTimeInMilliseconds()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}
