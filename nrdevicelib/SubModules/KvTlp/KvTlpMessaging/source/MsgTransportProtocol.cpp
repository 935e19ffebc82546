/*
 * Converts message headers to and from wire bytes and reads a packet's bytes across its scattered
 * segments. Headers are built and taken apart through the byte-wise word functions, so the layout
 * does not depend on the host's byte order. An iterator is set up once for a packet, then reads
 * and skips move it forward through one shared walk.
 */
#include "MsgTransportProtocol.h"

#include <string.h>

uint32_t MsgTransport_ReadWord(const uint8_t* bytes)
{
    return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
}

void MsgTransport_WriteWord(uint8_t* bytes, uint32_t word)
{
    bytes[0] = (uint8_t)word;
    bytes[1] = (uint8_t)(word >> 8);
    bytes[2] = (uint8_t)(word >> 16);
    bytes[3] = (uint8_t)(word >> 24);
}

void MsgTransportHeader_Pack(const MsgTransportHeader* header, uint8_t* destination)
{
    // The masks keep a large version or type out of neighbouring bits. Type 1, version 2 and
    // length 5 give 0x18000005.
    uint32_t word0 = (uint32_t)header->length | ((uint32_t)(header->version & 0x3) << 26) |
                     ((uint32_t)(header->type & 0xF) << 28);
    uint32_t word1 = (uint32_t)header->source | ((uint32_t)header->destination << 16);
    MsgTransport_WriteWord(destination, word0);
    MsgTransport_WriteWord(destination + 4, word1);
}

void MsgTransportHeader_Unpack(MsgTransportHeader* header, const uint8_t* source)
{
    uint32_t word0 = MsgTransport_ReadWord(source);
    uint32_t word1 = MsgTransport_ReadWord(source + 4);
    header->length = (uint16_t)word0;
    header->version = (uint8_t)((word0 >> 26) & 0x3);
    header->type = (uint8_t)(word0 >> 28);
    header->source = (uint16_t)word1;
    header->destination = (uint16_t)(word1 >> 16);
}

uint64_t MsgTransport_MessageStep(uint16_t length)
{
    // Adds the 8-byte header and 3 for rounding up: length 5 gives 16, length 4 gives 12.
    return ((uint64_t)length + 11) & ~(uint64_t)3;
}

void MsgSegmentIter_Init(MsgSegmentIter* iter, MsgPacket* packet)
{
    iter->segment = packet->segments;
    iter->offset = 0;
    iter->remaining = packet->totalLength;
}

// Returns fewer than n bytes once the packet runs out. The segment lengths must add up to at least
// totalLength, as nothing else bounds the step to the next segment.
static uint64_t Walk(MsgSegmentIter* iter, uint8_t* destination, uint64_t n)
{
    uint64_t want = n < iter->remaining ? n : iter->remaining;
    uint64_t done = 0;
    while (done < want) {
        uint64_t left = iter->segment->length - iter->offset;
        // Used-up and empty segments are left only while bytes are still wanted, so the end of the
        // packet never moves the iterator past its last segment.
        if (left == 0) {
            iter->segment++;
            iter->offset = 0;
            continue;
        }
        uint64_t run = want - done < left ? want - done : left;
        if (destination)
            memcpy(destination + done, iter->segment->data + iter->offset, run);
        iter->offset += (uint32_t)run;
        done += run;
    }
    iter->remaining -= done;
    return done;
}

uint64_t MsgSegmentIter_Read(MsgSegmentIter* iter, void* destination, uint64_t n)
{
    return Walk(iter, (uint8_t*)destination, n);
}

uint64_t MsgSegmentIter_Skip(MsgSegmentIter* iter, uint64_t n)
{
    return Walk(iter, nullptr, n);
}
