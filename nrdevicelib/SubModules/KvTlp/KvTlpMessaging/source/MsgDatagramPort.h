#pragma once

#include "CriticalSection.h"
#include "List.h"
#include "MsgCore.h"
#include "MsgPortManager.h"
#include "Semaphore.h"

#include <stdint.h>

// A blocking datagram end point: one message per send, the sender waits for
// the message's completion.
struct MsgPort_Datagram;
// Takes the message (and must complete it) when it returns 0 or more.
typedef int (*MsgDatagramReceive)(void* user, MsgPort_Datagram* port, MsgPacket* message);

enum {
    kMsgDatagramTooLong = -42,
};

struct MsgPort_Datagram {
    MsgPort port;
    MsgDatagramReceive receive;
    void* user;
    MsgPacket packet; // one send at a time
    MsgSegment segments[2];
    uint8_t header[8];
    Semaphore sendDone;
    int32_t sendStatus;
    Semaphore received;
    List receivedMessages;
    CriticalSection receivedLock;
};

int MsgPort_Datagram_Init(MsgPort_Datagram* port, MsgPortManager* manager, MsgDatagramReceive receive, void* user);
int MsgPort_Datagram_Destroy(MsgPort_Datagram* port);
int MsgPort_Datagram_Open(MsgPort_Datagram* port, uint16_t localAddress, uint16_t remoteAddress);
int MsgPort_Datagram_Send(MsgPort_Datagram* port, const void* data, uint32_t length);
int MsgPort_Datagram_SendRaw(MsgPort_Datagram* port, uint16_t remoteAddress, const void* data, uint32_t length);
int MsgPort_Datagram_RcvRaw(MsgPort_Datagram* port, void* buffer, uint32_t length);
int MsgPort_Datagram_InHandler(MsgPort* port, int event, void* argument);
void MsgPort_Datagram_Completion(void* context, MsgPacket* packet, int status);
