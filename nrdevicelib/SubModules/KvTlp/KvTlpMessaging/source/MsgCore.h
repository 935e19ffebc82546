#pragma once

#include "List.h"

#include <stdint.h>

// Records shared by the whole messaging stack: messages on their way out,
// packets received by a channel, and the router's view of a channel.

struct MsgSegment {
    uint8_t* data;
    uint64_t length;
};

struct MsgPacket;
typedef void (*MsgPacketCompletion)(void* context, MsgPacket* packet, int status);

// An outgoing or forwarded message: totalLength bytes read from the segments
// in order (the segment count is not stored).
struct MsgPacket {
    ListLink link;
    MsgPacketCompletion completion;
    void* context;
    uint64_t totalLength;
    MsgSegment* segments;
};

struct MsgChannel;
struct MsgRouter;

enum {
    kMsgChannelPacketRaw = 2, // raw transfer data, the only kind the router takes
};

// What a channel hands to the router; it belongs to the router until the
// channel's in-packet-done function is called. A channel may append fields.
struct MsgChannelPacket {
    ListLink link;
    int32_t kind;
    MsgChannel* channel;
    uint8_t* data;
    uint64_t length;
    int32_t refCount; // the router's, atomic access
};

// A target either accepts a message (0 or more; its completion is called
// exactly once, maybe before queueOut returns) or refuses it (negative, no
// completion, the caller keeps the message).
struct MsgChannel {
    MsgRouter* router;
    uint32_t mtu; // largest message the channel carries, header included
    int (*queueOut)(MsgChannel* channel, MsgPacket* packet);
    void (*inPacketDone)(MsgChannel* channel, MsgChannelPacket* packet, int status);
    void* context;
};
