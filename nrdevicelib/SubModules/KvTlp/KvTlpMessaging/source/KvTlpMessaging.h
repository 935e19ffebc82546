/*
 * Calls follow a fixed order: KvTlpMessaging_Init first, then ports and pipe bindings, and
 * KvTlpMessaging_Destroy after the ports are gone.
 */
#pragma once

#include "MsgDatagramPort.h"
#include "MsgRouter.h"
#include "MsgStreamPort.h"
#include "TlpRouter.h"

#include <stdint.h>

class IMsgChannelPipe;

// The messaging stack's interface to the rest of the system: one
// reference-counted, process-wide router and factories for its ports.
int KvTlpMessaging_Init(int nodeAddress);
// Balances one successful KvTlpMessaging_Init; returns -1 when there is no router.
int KvTlpMessaging_Destroy();
// The pointer is borrowed, and null while no router exists.
TlpRouter* KvTlpMessaging_GetRouter();
MsgRouter* KvTlpMessaging_GetMsgRouter();
// Sizes are in bytes; the result is null if both are zero.
MsgPort_Stream* KvTlpMessaging_CreateStreamPort(uint32_t receiveSize, uint32_t transmitSize);
void KvTlpMessaging_DestroyStreamPort(MsgPort_Stream* port);
MsgPort_Datagram* KvTlpMessaging_CreateDatagramPort();
void KvTlpMessaging_DestroyDatagramPort(MsgPort_Datagram* port);
int KvTlpMessage_BindChannelPipeToAddr(IMsgChannelPipe* pipe, uint16_t address, uint16_t mask, const char* name,
                                       uint32_t mtu);
int KvTlpMessage_UnbindChannelPipeFromAddr(IMsgChannelPipe* pipe);

struct KvTlpMessagingSingleton {
    // Null while nobody holds a reference; mutex guards both this and refCount.
    TlpRouter* router;
    int32_t refCount;
    Mutex mutex;

    KvTlpMessagingSingleton();
    ~KvTlpMessagingSingleton();

    static KvTlpMessagingSingleton& Instance();
    static TlpRouter* GetInstance(uint16_t nodeAddress);
    static void ReleaseInstance();
    static TlpRouter* Peek();
};
