#pragma once

#include "Condition.h"
#include "CriticalSection.h"
#include "List.h"
#include "MsgCore.h"
#include "Mutex.h"
#include "Thread.h"

#include <stdint.h>

// A transport that moves byte chunks: what a pipe channel would sit on.
struct PipeChunk {
    const uint8_t* chunk;
    uint32_t chunkLength;
};

struct PipeScatterGather {
    uint32_t count;
    const PipeChunk* chunks;
};

class IMsgChannelPipe;
typedef int (*PipeReceiveFunction)(void* context, IMsgChannelPipe* pipe, const PipeScatterGather* chunks);

class IMsgChannelPipe {
public:
    virtual ~IMsgChannelPipe() {}
    virtual int SetReceiveFunction(PipeReceiveFunction function, void* context) = 0;
    virtual int SendChunk(const uint8_t* chunk, uint32_t length) = 0;
};

// A channel over a byte pipe. This platform constructs it but does not bind
// byte pipes (TlpRouter::BindChannelPipeToAddr answers -2).
class TlpChannel {
public:
    enum { kReceiveNodes = 64, kNameSize = 64, kLargestMtu = 0xFFFF };

    TlpChannel(IMsgChannelPipe* pipe, const char* name, uint32_t mtu);
    ~TlpChannel();

    bool IsValid() const; // every allocation of the constructor succeeded
    const char* Name() const { return name; }
    uint32_t Mtu() const { return mtu; }

private:
    struct ReceiveNode {
        MsgChannelPacket packet;
        uint8_t* data;
    };

    [[maybe_unused]] IMsgChannelPipe* pipe; // kept for a binding this platform never makes
    char name[kNameSize];
    uint32_t mtu;
    uint8_t* sendBuffer;
    ReceiveNode* nodes;
    List freeNodes;
    List outgoing;
    CriticalSection lock;
    Mutex mutex;
    Condition condition;
    MsgChannel channel;
};
