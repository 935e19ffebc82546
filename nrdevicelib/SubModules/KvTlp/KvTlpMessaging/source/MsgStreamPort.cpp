#include "MsgStreamPort.h"

#include "MsgRouter.h"
#include "MsgTransportProtocol.h"

#include <limits.h>
#include <stddef.h>
#include <string.h>

namespace {

// Everything below the public operations runs with the stream mutex held
// unless it says otherwise.

MsgPort_Stream* StreamFromPort(MsgPort* port)
{
    return (MsgPort_Stream*)((char*)port - offsetof(MsgPort_Stream, port));
}

MsgPort_Stream* StreamFromTask(DeferredTask* task)
{
    return (MsgPort_Stream*)((char*)task - offsetof(MsgPort_Stream, sendTask));
}

MsgStreamSegmentPacket* SegmentFromPacket(MsgPacket* packet)
{
    return (MsgStreamSegmentPacket*)((char*)packet - offsetof(MsgStreamSegmentPacket, packet));
}

// Data go out only in the states the state table allows (SYN received, SYN
// sent, connected, peer closed); a closed, closing or failed stream sends
// none. Heartbeats and window updates fall due in the same states.
bool StateAllowsData(int32_t state)
{
    return state == kStreamStateSynReceived || state == kStreamStateSynSent || state == kStreamStateConnected ||
           state == kStreamStatePeerClosed;
}

void WakeAll(MsgPort_Stream* s)
{
    Condition_Broadcast(&s->receiveCondition);
    Condition_Broadcast(&s->transmitCondition);
}

void Fail(MsgPort_Stream* s, int32_t error)
{
    if (s->state >= 0)
        s->state = error;
    WakeAll(s);
}

void ScheduleSend(MsgPort_Stream* s)
{
    if (s->sendTaskScheduled || List_IsEmpty(&s->freePackets))
        return; // a completing packet schedules it later
    s->sendTaskScheduled = true;
    if (DeferredTask_Schedule(&s->sendTask) != 0)
        s->sendTaskScheduled = false; // torn down: nothing runs any more
}

uint32_t Unsent(const MsgPort_Stream* s)
{
    return CircBuf_ReadAvail(&s->transmitRing);
}

int32_t PayloadLimit(const MsgPort_Stream* s, bool syn)
{
    return (int32_t)s->pathMtu - (syn ? 20 : 16);
}

// Never trust a peer's path MTU above what our own route carries.
void ClampPathMtu(MsgPort_Stream* s)
{
    MsgChannel* target = s->port.routeTarget;
    if (target && s->pathMtu > target->mtu)
        s->pathMtu = (uint16_t)target->mtu;
}

bool SendsIdle(const MsgPort_Stream* s)
{
    return s->segmentsInFlight == 0 && !s->sendTaskScheduled;
}

void WakeCloserIfIdle(MsgPort_Stream* s)
{
    if ((s->deferredActions & kStreamDeferredCloserWaits) && SendsIdle(s))
        WakeAll(s);
}

// Segments of an earlier connection may still be in flight or about to be
// sent; their completions touch the rings, so those must not be reset first.
void WaitForSendsIdle(MsgPort_Stream* s)
{
    while (!SendsIdle(s)) {
        s->deferredActions |= kStreamDeferredCloserWaits;
        Condition_Wait(&s->receiveCondition, &s->mutex);
    }
    s->deferredActions &= ~kStreamDeferredCloserWaits;
}

// Close leaves a failed stream closed, with nothing pending that a later
// run of the send task could still put out on it.
void CloseFailed(MsgPort_Stream* s)
{
    s->state = kStreamStateClosed;
    s->pendingFlags = 0;
    s->flushDue = 0;
}

void ResetCounters(MsgPort_Stream* s)
{
    s->bytesSent = 0;
    s->ownReceiveEdge = CircBuf_WriteAvail(&s->receiveRing);
    s->nextSequence = 1;
    s->pendingFlags = 0;
    s->flushDue = 0;
}

void DisableCountdowns(MsgPort_Stream* s)
{
    s->receiveCountdown = -1;
    s->heartbeatCountdown = -1;
}

void ArmCountdowns(MsgPort_Stream* s)
{
    s->receiveCountdown = s->heartbeatTimeout;
    s->heartbeatCountdown = s->heartbeatInterval;
}

void BuildHeader(MsgPort_Stream* s, MsgStreamSegmentPacket* segment, uint8_t flags, uint8_t sequence, uint32_t edge,
                 uint32_t n)
{
    uint32_t headerLength = 0;
    uint32_t word0 = ((uint32_t)flags << 24) | ((uint32_t)sequence << 8);
    if (flags & kStreamFlagSyn) {
        MsgPort_PrepareTransportHeader(&s->port, segment->header, kMsgTypeStreamOpen, (uint16_t)(n + 12));
        uint32_t routeMtu = s->port.routeTarget ? s->port.routeTarget->mtu : 0;
        if (routeMtu > 0xFFFF)
            routeMtu = 0xFFFF;
        MsgTransport_WriteWord(segment->header + 8, routeMtu << 16);
        MsgTransport_WriteWord(segment->header + 12, word0);
        MsgTransport_WriteWord(segment->header + 16, edge);
        headerLength = 20;
    } else {
        MsgPort_PrepareTransportHeader(&s->port, segment->header, kMsgTypePlain, (uint16_t)(n + 8));
        MsgTransport_WriteWord(segment->header + 8, word0);
        MsgTransport_WriteWord(segment->header + 12, edge);
        headerLength = 16;
    }
    segment->segments[0].data = segment->header;
    segment->segments[0].length = headerLength;
    segment->packet.totalLength = headerLength + n;
    segment->payloadLength = n;
}

// Copies the data of a received segment into the receive ring; false when
// the ring cannot take all of it (the part that fits stays).
bool ReceiveData(MsgPort_Stream* s, MsgSegmentIter* iter, uint32_t* copied)
{
    *copied = 0;
    while (iter->remaining > 0) {
        uint8_t* space = nullptr;
        uint32_t room = CircBuf_GetWriteBuf(&s->receiveRing, &space);
        if (room == 0)
            return false;
        uint32_t n = (uint32_t)MsgSegmentIter_Read(iter, space, room);
        CircBuf_ReleaseWriteBuf(&s->receiveRing, n);
        *copied += n;
    }
    return true;
}

void CompleteMessage(MsgPacket* message, int status)
{
    if (message->completion)
        message->completion(message->context, message, status);
}

int HandleSegment(MsgPort_Stream* s, MsgPacket* message)
{
    MsgSegmentIter iter;
    MsgSegmentIter_Init(&iter, message);
    uint8_t bytes[kMsgTransportHeaderSize];
    if (MsgSegmentIter_Read(&iter, bytes, sizeof bytes) != sizeof bytes) {
        CompleteMessage(message, 0); // not even a transport header: nobody to blame
        return 0;
    }
    MsgTransportHeader header;
    MsgTransportHeader_Unpack(&header, bytes);

    // A segment must hold its own header; a short one is a protocol error,
    // never a read past its end.
    bool isOpen = header.type == kMsgTypeStreamOpen;
    uint64_t segmentHeader = (isOpen ? 4u : 0u) + 8u;
    bool complete = iter.remaining >= segmentHeader;
    uint32_t pathWord = 0, word0 = 0, word1 = 0;
    if (complete) {
        uint8_t words[12];
        MsgSegmentIter_Read(&iter, words, segmentHeader);
        const uint8_t* w = words;
        if (isOpen) {
            pathWord = MsgTransport_ReadWord(w);
            w += 4;
        }
        word0 = MsgTransport_ReadWord(w);
        word1 = MsgTransport_ReadWord(w + 4);
    }

    Mutex_Acquire(&s->mutex);
    // Any message counts as a sign of life, while the countdown runs: a late
    // message must not arm it on a closed stream.
    if (s->receiveCountdown != -1)
        s->receiveCountdown = s->heartbeatTimeout;
    bool accepted = (s->state == kStreamStateClosed && (s->mode & kStreamModeListening)) ||
                    header.source == s->peerAddress;
    if (!accepted)
        goto done;
    if (!complete)
        goto protocolError;
    {
        uint8_t flags = (uint8_t)(word0 >> 24);
        uint8_t sequence = (uint8_t)(word0 >> 8);
        if (flags & kStreamFlagSyn) {
            if (s->state == kStreamStateSynSent) {
                // the answer to our open request
            } else if (s->state == kStreamStateClosed && (s->mode & kStreamModeListening)) {
                if (flags & kStreamFlagHeartbeatRequested) {
                    s->heartbeatInterval =
                        s->heartbeatInterval > 0 ? s->heartbeatInterval : kStreamDefaultHeartbeatInterval;
                    s->heartbeatTimeout = s->heartbeatTimeoutConfigured > 0 ? s->heartbeatTimeoutConfigured
                                                                            : kStreamDefaultHeartbeatTimeout;
                } else {
                    s->heartbeatInterval = -1;
                    s->heartbeatTimeout = -1;
                }
            } else {
                goto protocolError;
            }
            if (isOpen)
                s->pathMtu = (uint16_t)(pathWord >> 16);
            ClampPathMtu(s);
            // An answer whose path leaves no room for a segment's data would
            // let every flush, close and full write wait for ever.
            if (s->state == kStreamStateSynSent && PayloadLimit(s, false) <= 0)
                goto protocolError;
            s->peerAddress = header.source;
            s->lastSequenceReceived = sequence;
            s->peerReceiveEdge = word1;
            s->state |= 1;
            WakeAll(s);
        } else {
            if (sequence != (uint8_t)(s->lastSequenceReceived + 1))
                goto protocolError;
            s->lastSequenceReceived = sequence;
        }

        if (flags & (kStreamFlagData | kStreamFlagWindow)) {
            if (s->state == kStreamStateClosed || s->state == kStreamStatePeerClosed) {
                // late data after a close: ignored
            } else if (s->state == kStreamStateConnected || s->state == kStreamStateLocalFin) {
                if (word1 != s->peerReceiveEdge)
                    Condition_Broadcast(&s->transmitCondition);
                s->peerReceiveEdge = word1;
                uint32_t copied = 0;
                bool fits = ReceiveData(s, &iter, &copied);
                if (copied > 0)
                    Condition_Broadcast(&s->receiveCondition);
                if (!fits)
                    goto protocolError; // the peer went past the edge we advertised
                if (s->flushDue || s->pendingFlags)
                    ScheduleSend(s);
            } else {
                goto protocolError;
            }
        }

        if (flags & kStreamFlagFin) {
            if (s->state == kStreamStateLocalFin)
                s->state = kStreamStateClosed;
            else if (s->state == kStreamStateConnected)
                s->state = kStreamStatePeerClosed;
            else
                goto protocolError;
            WakeAll(s);
        }
    }
    goto done;

protocolError:
    Fail(s, kStreamProtocolError);
done:
    Mutex_Release(&s->mutex);
    CompleteMessage(message, 0);
    return 0;
}

void HandleTick(MsgPort_Stream* s, int32_t elapsed)
{
    Mutex_Acquire(&s->mutex);
    if (s->state >= 0) {
        if (s->heartbeatCountdown > 0) {
            s->heartbeatCountdown -= elapsed;
            if (s->heartbeatCountdown <= 0 && StateAllowsData(s->state)) {
                s->pendingFlags |= kStreamFlagHeartbeat;
                ScheduleSend(s);
            }
        }
        if (s->receiveCountdown > 0) {
            s->receiveCountdown -= elapsed;
            if (s->receiveCountdown <= 0) {
                s->state = kStreamHeartbeatTimeout;
                WakeAll(s);
            }
        }
    }
    if (s->deferredActions & kStreamDeferredWindowUpdate) {
        s->deferredActions &= ~kStreamDeferredWindowUpdate;
        if (StateAllowsData(s->state)) {
            s->pendingFlags |= kStreamFlagWindow;
            ScheduleSend(s);
        }
    }
    if (s->deferredActions & kStreamDeferredFlush) {
        s->deferredActions &= ~kStreamDeferredFlush;
        if (Unsent(s) > 0) {
            s->flushDue = Unsent(s);
            ScheduleSend(s);
        }
    }
    Mutex_Release(&s->mutex);
}

int IOStreamRead(IOStream* stream, void* buffer, unsigned int length)
{
    return MsgPort_Stream_Read((MsgPort_Stream*)stream, buffer, length);
}

int IOStreamWrite(IOStream* stream, const void* buffer, unsigned int length)
{
    return MsgPort_Stream_Write((MsgPort_Stream*)stream, buffer, length);
}

int IOStreamSeek(IOStream* stream, int offset, int origin)
{
    return MsgPort_Stream_Seek((MsgPort_Stream*)stream, offset, origin);
}

int IOStreamFlush(IOStream* stream, bool wait)
{
    return MsgPort_Stream_Flush((MsgPort_Stream*)stream, wait);
}

} // namespace

const IOStreamOperations MsgPort_IOStream_vtable = {IOStreamRead, IOStreamWrite, IOStreamSeek, IOStreamFlush};

int MsgPort_Stream_Init(MsgPort_Stream* s, MsgPortManager* manager, void* memory, uint32_t receiveSize,
                        uint32_t transmitSize)
{
    if (!s || !manager || !memory)
        return -1;
    s->stream.ops = &MsgPort_IOStream_vtable;
    int result = Mutex_Init(&s->mutex);
    if (result == 0)
        result = Condition_Init(&s->receiveCondition);
    if (result == 0)
        result = Condition_Init(&s->transmitCondition);
    if (result != 0) {
        Condition_Destroy(&s->receiveCondition);
        Mutex_Destroy(&s->mutex);
        return result;
    }
    MsgPort_Init(&s->port, manager, MsgPort_Stream_InHandler);
    s->segmentsInFlight = 0;
    uint8_t* bytes = (uint8_t*)memory;
    CircBuf_Init(&s->receiveRing, bytes, nullptr, receiveSize);
    CircBuf_Init(&s->transmitRing, bytes + receiveSize, nullptr, transmitSize);
    TaskManager* tasks = manager->channel.router ? manager->channel.router->routingTask.manager : nullptr;
    DeferredTask_Init(&s->sendTask, tasks, SendNextPacketTask);
    List_Init(&s->freePackets);
    for (MsgStreamSegmentPacket& segment : s->packets) {
        memset(&segment, 0, sizeof segment);
        segment.packet.completion = MsgPort_Stream_OutCompletion;
        segment.packet.context = s;
        segment.packet.segments = segment.segments;
        List_PushBack(&s->freePackets, &segment.packet.link);
    }
    s->peerAddress = 0;
    s->ownReceiveEdge = receiveSize;
    s->bytesSent = 0;
    s->peerReceiveEdge = 0;
    s->flushDue = 0;
    s->state = kStreamStateClosed;
    s->pathMtu = 0;
    s->sendTaskScheduled = false;
    s->pendingFlags = 0;
    s->nextSequence = 1;
    s->lastSequenceReceived = 0;
    s->mode = 0;
    s->deferredActions = 0;
    s->heartbeatInterval = -1;
    s->heartbeatCountdown = -1;
    s->heartbeatTimeoutConfigured = -1;
    s->heartbeatTimeout = -1;
    s->receiveCountdown = -1;
    s->sendTaskRuns = 0;
    return 0;
}

int MsgPort_Stream_Destroy(MsgPort_Stream* s)
{
    MsgPort_Stream_Close(s);
    // First no sending (it reads the port's addresses), then no deliveries
    // or ticks: a routing task may have found the port just before it was
    // unregistered, so wait for that one too.
    TaskManager* tasks = __atomic_load_n(&s->sendTask.manager, __ATOMIC_SEQ_CST);
    DeferredTask_Destroy(&s->sendTask);
    MsgPort_Unregister(&s->port);
    if (tasks)
        TaskManager_WaitForRunningTask(tasks);
    // Segments still with the channel complete into this record: wait for them.
    Mutex_Acquire(&s->mutex);
    s->sendTaskScheduled = false;
    while (s->segmentsInFlight > 0) {
        s->deferredActions |= kStreamDeferredCloserWaits;
        Condition_Wait(&s->receiveCondition, &s->mutex);
    }
    Mutex_Release(&s->mutex);
    Condition_Destroy(&s->transmitCondition);
    Condition_Destroy(&s->receiveCondition);
    Mutex_Destroy(&s->mutex);
    return 0;
}

int MsgPort_Stream_Bind(MsgPort_Stream* s, uint16_t localAddress, uint16_t* result)
{
    MsgPort_Unregister(&s->port);
    return MsgPort_Register(&s->port, localAddress, 0, result);
}

int MsgPort_Stream_Listen(MsgPort_Stream* s)
{
    Mutex_Acquire(&s->mutex);
    int result = 0;
    if (s->state != kStreamStateClosed)
        result = kStreamProtocolError;
    else
        s->mode |= kStreamModeListening;
    Mutex_Release(&s->mutex);
    return result;
}

int MsgPort_Stream_Connect(MsgPort_Stream* s, uint16_t remoteAddress)
{
    Mutex_Acquire(&s->mutex);
    if (s->state > 0) {
        Mutex_Release(&s->mutex);
        return kStreamProtocolError;
    }
    // While still failed the send task sends nothing, so waiting first
    // cannot let stale pending flags out.
    WaitForSendsIdle(s);
    s->state = kStreamStateClosed;
    CircBuf_Reset(&s->receiveRing);
    CircBuf_Reset(&s->transmitRing);
    ResetCounters(s);
    s->peerAddress = remoteAddress;
    if (remoteAddress == 0)
        s->pathMtu = 0;
    int result = MsgPort_SetRemote(&s->port, remoteAddress);
    if (result != 0) {
        Fail(s, result);
        Mutex_Release(&s->mutex);
        return result;
    }
    s->state = kStreamStateSynSent;
    s->pendingFlags = kStreamFlagSyn | (s->heartbeatTimeout > 0 ? kStreamFlagHeartbeatRequested : 0);
    ScheduleSend(s);
    ArmCountdowns(s);
    while (s->state == kStreamStateSynSent)
        Condition_Wait(&s->receiveCondition, &s->mutex);
    result = s->state < 0 ? s->state : 0;
    if (result < 0)
        DisableCountdowns(s);
    Mutex_Release(&s->mutex);
    return result;
}

int MsgPort_Stream_Accept(MsgPort_Stream* s)
{
    Mutex_Acquire(&s->mutex);
    if (!(s->mode & kStreamModeListening) || s->state >= kStreamStateSynSent) {
        Mutex_Release(&s->mutex);
        return kStreamProtocolError;
    }
    if (s->state <= kStreamStateClosed) {
        WaitForSendsIdle(s);
        s->state = kStreamStateClosed;
        CircBuf_Reset(&s->receiveRing);
        CircBuf_Reset(&s->transmitRing);
    }
    while (s->state == kStreamStateClosed)
        Condition_Wait(&s->receiveCondition, &s->mutex);
    if (s->state != kStreamStateSynReceived) {
        int result = s->state < 0 ? s->state : kStreamProtocolError;
        Mutex_Release(&s->mutex);
        return result;
    }
    ResetCounters(s);
    int result = MsgPort_SetRemote(&s->port, s->peerAddress);
    if (result != 0) {
        Fail(s, result);
        Mutex_Release(&s->mutex);
        return result;
    }
    ClampPathMtu(s);
    s->state = kStreamStateConnected;
    s->pendingFlags = kStreamFlagSyn;
    ScheduleSend(s);
    ArmCountdowns(s);
    Mutex_Release(&s->mutex);
    return 0;
}

int MsgPort_Stream_Close(MsgPort_Stream* s)
{
    Mutex_Acquire(&s->mutex);
    int flushResult = 0;
    if (s->state == kStreamStateConnected)
        flushResult = MsgPort_Stream_Flush(s, true);

    int result = 0;
    if (s->state == kStreamStateClosed) {
        result = 0;
    } else if (s->state == kStreamStateConnected || s->state == kStreamStatePeerClosed) {
        s->state = s->state == kStreamStateConnected ? kStreamStateLocalFin : kStreamStateClosed;
        s->pendingFlags |= kStreamFlagFin;
        ScheduleSend(s);
        // Connected: waits for the peer's FIN too.
        while (s->state >= 0) {
            bool ended = s->state == kStreamStateClosed || s->state == kStreamStateSynReceived;
            if (ended && SendsIdle(s))
                break;
            s->deferredActions |= kStreamDeferredCloserWaits;
            Condition_Wait(&s->receiveCondition, &s->mutex);
        }
        s->deferredActions &= ~kStreamDeferredCloserWaits;
        // The final flush can end once its segment is handed over, so its
        // send may fail only now: reported, and closed as below.
        result = s->state < 0 ? s->state : 0;
        if (result < 0)
            CloseFailed(s);
    } else if (s->state < 0) {
        // An errored stream closes at once, but a failed final flush is
        // reported, not turned into success.
        CloseFailed(s);
        result = flushResult < 0 ? flushResult : 0;
    } else {
        Mutex_Release(&s->mutex);
        return kStreamProtocolError; // SYN received, SYN sent, local FIN
    }
    DisableCountdowns(s);
    Mutex_Release(&s->mutex);
    return result;
}

int MsgPort_Stream_Abort(MsgPort_Stream* s)
{
    Mutex_Acquire(&s->mutex);
    Fail(s, kStreamAborted);
    Mutex_Release(&s->mutex);
    return 0;
}

int MsgPort_Stream_SetAutoFlush(MsgPort_Stream* s, bool on)
{
    Mutex_Acquire(&s->mutex);
    if (on) {
        s->mode |= kStreamModeAutoFlush;
        s->flushDue = Unsent(s);
        ScheduleSend(s);
    } else {
        s->mode &= ~kStreamModeAutoFlush;
    }
    Mutex_Release(&s->mutex);
    return 0;
}

int MsgPort_Stream_SetHeartbeatTimeout(MsgPort_Stream* s, int32_t timeoutMs, int32_t intervalMs)
{
    Mutex_Acquire(&s->mutex);
    s->heartbeatTimeoutConfigured = timeoutMs;
    if (timeoutMs > 0) {
        s->heartbeatTimeout = timeoutMs;
        s->heartbeatInterval = intervalMs;
    } else {
        s->heartbeatTimeout = -1;
        s->heartbeatInterval = -1;
    }
    Mutex_Release(&s->mutex);
    return 0;
}

int MsgPort_Stream_Read(MsgPort_Stream* s, void* buffer, uint32_t length)
{
    if (length > INT_MAX)
        length = INT_MAX; // the count must fit the result
    Mutex_Acquire(&s->mutex);
    uint32_t done = 0;
    bool consumed = false;
    while (done < length) {
        uint32_t available = CircBuf_ReadAvail(&s->receiveRing);
        if (available == 0) {
            if (s->state < 0) {
                int result = s->state;
                Mutex_Release(&s->mutex);
                return result;
            }
            if (s->state != kStreamStateConnected)
                break;
            if (consumed) {
                // The reader made room: tell the peer before sleeping.
                s->pendingFlags |= kStreamFlagWindow;
                ScheduleSend(s);
                consumed = false;
            }
            Condition_Wait(&s->receiveCondition, &s->mutex);
            continue;
        }
        uint8_t* runs[2];
        uint32_t lengths[2] = {0, 0};
        int count = CircBuf_GetReadBufSegments(&s->receiveRing, runs, lengths, 2, length - done);
        // The bytes described stay ours until released; only the handler
        // writes the ring, and never into unreleased space.
        Mutex_Release(&s->mutex);
        uint32_t n = 0;
        for (int i = 0; i < count; ++i) {
            if (buffer)
                memcpy((uint8_t*)buffer + done + n, runs[i], lengths[i]);
            n += lengths[i];
        }
        Mutex_Acquire(&s->mutex);
        CircBuf_ReleaseReadBuf(&s->receiveRing, n);
        s->ownReceiveEdge += n;
        done += n;
        consumed = true;
    }
    if (done == length && length > 0)
        s->deferredActions |= kStreamDeferredWindowUpdate;
    Mutex_Release(&s->mutex);
    return (int)done;
}

int MsgPort_Stream_Write(MsgPort_Stream* s, const void* buffer, uint32_t length)
{
    if (!buffer && length > 0)
        return -1;
    if (length > INT_MAX)
        length = INT_MAX;
    Mutex_Acquire(&s->mutex);
    uint32_t done = 0;
    while (done < length) {
        if (s->state != kStreamStateConnected) {
            Mutex_Release(&s->mutex);
            return kStreamProtocolError;
        }
        uint32_t space = CircBuf_WriteAvail(&s->transmitRing);
        if (space > 0) {
            uint8_t* runs[2];
            uint32_t lengths[2] = {0, 0};
            int count = CircBuf_GetWriteBufSegments(&s->transmitRing, runs, lengths, 2, length - done);
            // Free space belongs to the writer alone until it is published.
            Mutex_Release(&s->mutex);
            uint32_t n = 0;
            for (int i = 0; i < count; ++i) {
                memcpy(runs[i], (const uint8_t*)buffer + done + n, lengths[i]);
                n += lengths[i];
            }
            Mutex_Acquire(&s->mutex);
            CircBuf_ReleaseWriteBuf(&s->transmitRing, n);
            done += n;
            continue;
        }
        // Full: every unsent byte becomes due, so that all four segments
        // can be in flight while the writer waits for space.
        uint32_t choice = Unsent(s);
        if (choice != 0) {
            s->deferredActions &= ~kStreamDeferredFlush;
            if (choice > s->flushDue)
                s->flushDue = choice;
            ScheduleSend(s);
        }
        Condition_Wait(&s->transmitCondition, &s->mutex);
    }
    if (s->mode & kStreamModeAutoFlush)
        s->deferredActions |= kStreamDeferredFlush; // goes out at the next tick
    Mutex_Release(&s->mutex);
    return (int)done;
}

int MsgPort_Stream_Seek(MsgPort_Stream* s, int32_t offset, int32_t origin)
{
    if (origin == 0 || offset < 0)
        return kStreamSeekNotSupported;
    return MsgPort_Stream_Read(s, nullptr, (uint32_t)offset);
}

int MsgPort_Stream_Flush(MsgPort_Stream* s, bool wait)
{
    Mutex_Acquire(&s->mutex);
    int result = 0;
    for (;;) {
        uint32_t unsent = Unsent(s);
        if (unsent > 0) {
            s->flushDue = unsent;
            ScheduleSend(s);
        }
        if (!wait)
            break;
        if (s->state < 0) {
            result = s->state;
            break;
        }
        // Only a connected peer opens its window again: once it has closed,
        // bytes beyond its edge can never go out, so stop waiting for them.
        if (unsent == 0 || s->state != kStreamStateConnected)
            break;
        Condition_Wait(&s->transmitCondition, &s->mutex);
    }
    Mutex_Release(&s->mutex);
    return result;
}

int MsgPort_Stream_InHandler(MsgPort* port, int event, void* argument)
{
    MsgPort_Stream* s = StreamFromPort(port);
    switch (event) {
    case kMsgPortEventMessage:
        return HandleSegment(s, (MsgPacket*)argument);
    case kMsgPortEventTick:
        HandleTick(s, (int32_t)(uintptr_t)argument);
        return 0;
    case kMsgPortEventNodeGone:
    case kMsgPortEventNodeLost:
        Mutex_Acquire(&s->mutex);
        Fail(s, kStreamRemoteNodeGone);
        Mutex_Release(&s->mutex);
        return 0;
    default:
        return 0;
    }
}

void SendNextPacketTask(DeferredTask* task)
{
    MsgPort_Stream* s = StreamFromTask(task);
    Mutex_Acquire(&s->mutex);
    s->sendTaskRuns++;
    for (;;) {
        s->sendTaskScheduled = false;
        if (s->state < 0)
            break; // a failed stream sends nothing more
        int32_t credit = (int32_t)(s->peerReceiveEdge - s->bytesSent);
        uint32_t unsent = Unsent(s);
        uint32_t available = unsent < s->flushDue ? unsent : s->flushDue;
        uint8_t flags = s->pendingFlags;
        int32_t limit = PayloadLimit(s, (flags & kStreamFlagSyn) != 0);
        if (available > 0 && credit > 0 && limit > 0 && StateAllowsData(s->state))
            flags |= kStreamFlagData;
        if (flags == 0 || List_IsEmpty(&s->freePackets))
            break;

        MsgStreamSegmentPacket* segment = (MsgStreamSegmentPacket*)List_PopFront(&s->freePackets);
        s->pendingFlags &= (uint8_t)~flags;
        uint32_t n = 0;
        if (flags & kStreamFlagData) {
            n = available;
            if ((uint32_t)credit < n)
                n = (uint32_t)credit;
            if ((uint32_t)limit < n)
                n = (uint32_t)limit;
            uint8_t* runs[2];
            uint32_t lengths[2] = {0, 0};
            int count = CircBuf_GetReadBufSegments(&s->transmitRing, runs, lengths, 2, n);
            for (int i = 0; i < 2; ++i) {
                segment->segments[1 + i].data = i < count ? runs[i] : nullptr;
                segment->segments[1 + i].length = i < count ? lengths[i] : 0;
            }
            // Taken now so the bytes are not offered twice; their space goes
            // back to the writer when the segment completes.
            CircBuf_ReserveRead(&s->transmitRing, n);
            s->flushDue -= n;
            if (Unsent(s) == 0)
                Condition_Broadcast(&s->transmitCondition); // a waiting flush is done
        }
        // All bookkeeping under the mutex: Connect and the tick touch these too.
        BuildHeader(s, segment, flags, s->nextSequence, s->ownReceiveEdge, n);
        s->segmentsInFlight++;
        s->bytesSent += n;
        s->nextSequence++;
        s->heartbeatCountdown = s->heartbeatInterval;
        MsgChannel* target = s->port.routeTarget;
        Mutex_Release(&s->mutex);

        int result = target && target->queueOut ? target->queueOut(target, &segment->packet) : kMsgPortWrongState;

        Mutex_Acquire(&s->mutex);
        if (result < 0) {
            Fail(s, result);
            CircBuf_CommitRead(&s->transmitRing, segment->payloadLength);
            List_PushBack(&s->freePackets, &segment->packet.link);
            s->segmentsInFlight--;
            break;
        }
    }
    WakeCloserIfIdle(s);
    Mutex_Release(&s->mutex);
}

void MsgPort_Stream_OutCompletion(void* context, MsgPacket* packet, int status)
{
    MsgPort_Stream* s = (MsgPort_Stream*)context;
    MsgStreamSegmentPacket* segment = SegmentFromPacket(packet);
    Mutex_Acquire(&s->mutex);
    List_PushBack(&s->freePackets, &segment->packet.link);
    // The writer may reuse the space now, whatever the outcome.
    CircBuf_CommitRead(&s->transmitRing, segment->payloadLength);
    if (status < 0) {
        Fail(s, status);
    } else {
        if (segment->payloadLength != 0)
            Condition_Broadcast(&s->transmitCondition);
        if (s->flushDue || s->pendingFlags)
            ScheduleSend(s);
    }
    s->segmentsInFlight--;
    if (s->segmentsInFlight == 0 && (s->deferredActions & kStreamDeferredCloserWaits))
        WakeAll(s);
    Mutex_Release(&s->mutex);
}

int32_t MsgPort_Stream_GetState(MsgPort_Stream* s)
{
    Mutex_Acquire(&s->mutex);
    int32_t state = s->state;
    Mutex_Release(&s->mutex);
    return state;
}
