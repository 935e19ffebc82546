#pragma once

#include "CircBuf.h"
#include "Condition.h"
#include "IOStream.h"
#include "List.h"
#include "MsgCore.h"
#include "MsgPortManager.h"
#include "Mutex.h"
#include "TaskManager.h"

#include <stdint.h>

// Reliable, flow-controlled byte stream over routed messages. The channel is
// lossless and in order, so a sequence gap is fatal instead of retransmitted.
// Protocol work runs on the router thread (sending, receiving) and the timer
// thread (ticks); applications block in Read, Write, Connect and Close.

// Segment flags, as on the wire.
enum {
    kStreamFlagSyn = 0x01,
    kStreamFlagFin = 0x02,
    kStreamFlagData = 0x04,
    kStreamFlagWindow = 0x08,
    kStreamFlagHeartbeat = 0x10,
    kStreamFlagHeartbeatRequested = 0x20,
};

enum {
    kStreamStateClosed = 0,
    kStreamStateSynReceived = 1,
    kStreamStateSynSent = 2,
    kStreamStateConnected = 3,
    kStreamStatePeerClosed = 7,
    kStreamStateLocalFin = 11,
};

enum {
    kStreamProtocolError = -4,
    kStreamAborted = -12,
    kStreamHeartbeatTimeout = -28,
    kStreamRemoteNodeGone = -37,
    kStreamSeekNotSupported = -43,
};

enum {
    kStreamModeListening = 0x01,
    kStreamModeAutoFlush = 0x02,
};

enum {
    kStreamDeferredWindowUpdate = 0x02,
    kStreamDeferredCloserWaits = 0x04,
    kStreamDeferredFlush = 0x08,
};

enum {
    kStreamSegmentPackets = 4,
    kStreamDefaultHeartbeatInterval = 1000,
    kStreamDefaultHeartbeatTimeout = 4000,
};

struct MsgStreamSegmentPacket {
    MsgPacket packet;
    MsgSegment segments[3]; // header, then at most two runs of the transmit ring
    uint8_t header[20];     // transport header, path word, segment words
    uint32_t payloadLength;
};

struct MsgPort_Stream {
    IOStream stream; // first: the record is itself an IOStream
    Mutex mutex;
    Condition receiveCondition;  // readers, and the waits of connect, accept and close
    Condition transmitCondition; // writers and flushers
    MsgPort port;
    int32_t segmentsInFlight;
    CircBuf receiveRing;
    CircBuf transmitRing;
    MsgStreamSegmentPacket packets[kStreamSegmentPackets];
    DeferredTask sendTask;
    List freePackets;
    uint16_t peerAddress;
    uint32_t ownReceiveEdge;
    uint32_t bytesSent;
    uint32_t peerReceiveEdge;
    uint32_t flushDue;
    int32_t state;
    uint16_t pathMtu;
    bool sendTaskScheduled;
    uint8_t pendingFlags;
    uint8_t nextSequence;
    uint8_t lastSequenceReceived;
    uint8_t mode;
    uint8_t deferredActions;
    int32_t heartbeatInterval;
    int32_t heartbeatCountdown;
    int32_t heartbeatTimeoutConfigured;
    int32_t heartbeatTimeout;
    int32_t receiveCountdown;
    uint32_t sendTaskRuns;
};

extern const IOStreamOperations MsgPort_IOStream_vtable;

int MsgPort_Stream_Init(MsgPort_Stream* port, MsgPortManager* manager, void* memory, uint32_t receiveSize,
                        uint32_t transmitSize);
int MsgPort_Stream_Destroy(MsgPort_Stream* port);
int MsgPort_Stream_Bind(MsgPort_Stream* port, uint16_t localAddress, uint16_t* result);
int MsgPort_Stream_Listen(MsgPort_Stream* port);
int MsgPort_Stream_Accept(MsgPort_Stream* port);
int MsgPort_Stream_Connect(MsgPort_Stream* port, uint16_t remoteAddress);
int MsgPort_Stream_Close(MsgPort_Stream* port);
int MsgPort_Stream_Abort(MsgPort_Stream* port);
int MsgPort_Stream_SetAutoFlush(MsgPort_Stream* port, bool on);
int MsgPort_Stream_SetHeartbeatTimeout(MsgPort_Stream* port, int32_t timeoutMs, int32_t intervalMs);
int MsgPort_Stream_Read(MsgPort_Stream* port, void* buffer, uint32_t length);
int MsgPort_Stream_Write(MsgPort_Stream* port, const void* buffer, uint32_t length);
int MsgPort_Stream_Seek(MsgPort_Stream* port, int32_t offset, int32_t origin);
int MsgPort_Stream_Flush(MsgPort_Stream* port, bool wait);
int MsgPort_Stream_InHandler(MsgPort* port, int event, void* argument);
void SendNextPacketTask(DeferredTask* task);
void MsgPort_Stream_OutCompletion(void* context, MsgPacket* packet, int status);

// The state under the stream mutex, for callers that watch a stream.
int32_t MsgPort_Stream_GetState(MsgPort_Stream* port);
