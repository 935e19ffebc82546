#pragma once

#include "MsgCore.h"

#include <stdint.h>

// The 8-byte transport header: two little-endian words.
//   word 0: bits 0-15 payload length, 16-25 zero, 26-27 version, 28-31 type
//   word 1: bits 0-15 source address, 16-31 destination address
enum {
    kMsgTransportHeaderSize = 8,
    kMsgTransportVersion = 2,
    kMsgTypePlain = 1,
    kMsgTypeStreamOpen = 2, // carries a path word as its first 4 payload bytes
};

struct MsgTransportHeader {
    uint8_t type;
    uint8_t version;
    uint16_t length;
    uint16_t source;
    uint16_t destination;
};

void MsgTransportHeader_Pack(const MsgTransportHeader* header, uint8_t* destination);
void MsgTransportHeader_Unpack(MsgTransportHeader* header, const uint8_t* source);

// Distance from one message of a channel packet to the next: header and
// payload rounded up to a multiple of 4.
uint64_t MsgTransport_MessageStep(uint16_t length);

// Path word of a stream open request: bits 16-31 path MTU, 0-7 hop count.
uint32_t MsgTransport_ReadWord(const uint8_t* bytes);
void MsgTransport_WriteWord(uint8_t* bytes, uint32_t word);

struct MsgSegmentIter {
    MsgSegment* segment;
    uint32_t offset;
    uint64_t remaining;
};

void MsgSegmentIter_Init(MsgSegmentIter* iter, MsgPacket* packet);
uint64_t MsgSegmentIter_Read(MsgSegmentIter* iter, void* destination, uint64_t n);
uint64_t MsgSegmentIter_Skip(MsgSegmentIter* iter, uint64_t n);
