#pragma once

#include "CriticalSection.h"
#include "List.h"
#include "MsgCore.h"
#include "ObjectPool.h"
#include "TaskManager.h"

#include <stdint.h>

struct MsgRoutingEntry {
    uint16_t address;
    uint16_t mask;
    MsgChannel* target;
};

// The routing core: splits received channel packets into messages and hands
// each to the target that the table names for its destination.
struct MsgRouter {
    ObjectPool* pool;         // descriptors of forwarded messages
    DeferredTask routingTask; // MsgRouterTask
    List inbound;             // MsgChannelPacket
    CriticalSection lock;     // guards inbound and the table
    MsgRoutingEntry* table;
    uint32_t count;
    uint32_t capacity;
};

enum {
    kMsgRouterTableFull = -31,
    kMsgRouterNoRoute = -21,
    kMsgRouterWrongPacket = -3,
};

enum {
    kMsgChannelConnected = 1,
    kMsgChannelDisconnected = 2,
};

int MsgRouter_Init(MsgRouter* router, TaskManager* tasks, ObjectPool* pool, MsgRoutingEntry* table,
                   uint32_t capacity);
int MsgRouter_Destroy(MsgRouter* router);
int MsgRouter_AddChannel(MsgRouter* router, MsgChannel* channel);
int MsgRouter_HandleChannelEvent(MsgRouter* router, MsgChannel* channel, int event);
int MsgRouter_AddRoutingEntry(MsgRouter* router, uint16_t address, uint16_t mask, int unused, MsgChannel* target);
int MsgRouter_RemoveChannel(MsgRouter* router, MsgChannel* target);
int MsgRouter_GetRoutingInfo(MsgRouter* router, uint16_t address, MsgChannel** target);
bool GetRoutingInfoForAddress(MsgRouter* router, uint16_t address, MsgChannel** target);
int MsgRouter_HandleChannelInPacket(MsgRouter* router, MsgChannelPacket* packet);
void RouterSubPacketCompleted(void* channelPacket, MsgPacket* message, int status);
void MsgRouterTask(DeferredTask* task);
