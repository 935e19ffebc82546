#pragma once

#include "List.h"
#include "MsgCore.h"
#include "Mutex.h"

#include <stdint.h>

// The router's local end point: owns the host node's port numbers, delivers
// each message for the node to the port it is addressed to, and passes the
// router tick on to every port.
struct MsgPortManager {
    MsgChannel channel; // first, so the channel leads back to the manager
    uint16_t nodeAddress;
    Mutex mutex;        // guards the bitmap and the port list
    uint32_t freePorts[8]; // bit n of word n / 32 set while port n is free
    List ports;
};

struct MsgPort;
typedef int (*MsgPortHandler)(MsgPort* port, int event, void* argument);

enum {
    kMsgPortEventMessage = 0,  // argument: the MsgPacket, owned until completed
    kMsgPortEventNodeGone = 2, // 2 and 3: the remote node went away
    kMsgPortEventNodeLost = 3,
    kMsgPortEventTick = 4, // argument: milliseconds since the previous tick
};

enum {
    kMsgPortWrongState = -4,
    kMsgPortInUse = -6,
    kMsgPortNoDynamicPort = -19,
    kMsgPortNoPort = -34,
};

enum {
    kMsgPortFirstDynamic = 128,
    kMsgPortLastDynamic = 239,
};

struct MsgPort {
    ListLink link;
    MsgPortManager* manager;
    MsgChannel* routeTarget; // what the table names for the remote, or null
    MsgPortHandler handler;
    uint16_t localAddress;   // 0 while unregistered
    uint16_t remoteAddress;  // 0 when none
};

int MsgPortManager_Init(MsgPortManager* manager, MsgRouter* router, uint16_t nodeAddress);
int MsgPortManager_Destroy(MsgPortManager* manager);
int MsgPortManager_Tick(MsgPortManager* manager, uint32_t elapsedMs);
uint16_t MsgPortManager_GetFullLocalAddress(MsgPortManager* manager, uint8_t portNumber);
int HandleIncomingMsg(MsgChannel* channel, MsgPacket* message);
int HandleRemoteNodeEvent(MsgPortManager* manager, uint16_t address, int event);

int MsgPort_Init(MsgPort* port, MsgPortManager* manager, MsgPortHandler handler);
int MsgPort_Destroy(MsgPort* port);
int MsgPort_Register(MsgPort* port, uint16_t localAddress, uint16_t remoteAddress, uint16_t* result);
int MsgPort_Unregister(MsgPort* port);
int MsgPort_SetRemote(MsgPort* port, uint16_t remoteAddress);
int MsgPort_Send(MsgPort* port, MsgPacket* packet);
void MsgPort_PrepareTransportHeader(MsgPort* port, uint8_t* destination, uint8_t type, uint16_t length);
