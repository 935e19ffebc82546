/*
 * Sets up and tears down the buffers, receive nodes and locks of a channel over a byte pipe. The
 * constructor cannot return an error, so failed steps leave null pointers that IsValid looks for
 * afterwards.
 */
#include "TlpChannel.h"

#include "MemAlloc.h"

#include <string.h>

// An mtu of 70000 is cut to 65535. An mtu of 0 gets null from MemAlloc, so IsValid is then false.
TlpChannel::TlpChannel(IMsgChannelPipe* pipe, const char* name, uint32_t mtu)
    : pipe(pipe), mtu(mtu > kLargestMtu ? (uint32_t)kLargestMtu : mtu), sendBuffer(nullptr), nodes(nullptr),
      mutex(nullptr)
{
    // The zero fill supplies the terminator: a name of 64 or more characters keeps its first 63.
    memset(this->name, 0, sizeof this->name);
    if (name)
        strncpy(this->name, name, sizeof this->name - 1);
    memset(&channel, 0, sizeof channel);
    List_Init(&freeNodes);
    List_Init(&outgoing);
    lock.mutex = nullptr;
    condition.condition = nullptr;
    CriticalSection_Init(&lock);
    Mutex_Init(&mutex);
    Condition_Init(&condition);
    sendBuffer = (uint8_t*)MemAlloc(this->mtu);
    nodes = (ReceiveNode*)MemAlloc(sizeof(ReceiveNode) * kReceiveNodes);
    if (!nodes)
        return;
    for (int i = 0; i < kReceiveNodes; ++i) {
        nodes[i].data = (uint8_t*)MemAlloc(this->mtu);
        nodes[i].packet.kind = kMsgChannelPacketRaw;
        nodes[i].packet.channel = &channel;
        nodes[i].packet.data = nodes[i].data;
        // The list links packets that live inside the nodes array.
        List_PushBack(&freeNodes, &nodes[i].packet.link);
    }
}

TlpChannel::~TlpChannel()
{
    if (nodes) {
        for (int i = 0; i < kReceiveNodes; ++i)
            MemFree(nodes[i].data);
        MemFree(nodes);
    }
    MemFree(sendBuffer);
    Condition_Destroy(&condition);
    Mutex_Destroy(&mutex);
    CriticalSection_Destroy(&lock);
}

bool TlpChannel::IsValid() const
{
    if (!sendBuffer || !nodes || !lock.mutex || !mutex || !condition.condition)
        return false;
    for (int i = 0; i < kReceiveNodes; ++i) {
        if (!nodes[i].data)
            return false;
    }
    return true;
}
