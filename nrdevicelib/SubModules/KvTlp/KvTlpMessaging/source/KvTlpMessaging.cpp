/*
 * Keeps one TlpRouter for the process, counted by its users, and builds ports on top of it.
 * KvTlpMessaging_Init creates or shares the router, and the KvTlpMessaging_Destroy that brings the
 * count to zero deletes it. The port and pipe functions borrow it through Peek without taking a
 * reference, so they work only between those two calls.
 */
#include "KvTlpMessaging.h"

#include "MemAlloc.h"

#include <new>

KvTlpMessagingSingleton::KvTlpMessagingSingleton() : router(nullptr), refCount(0), mutex(nullptr)
{
    Mutex_Init(&mutex);
}

KvTlpMessagingSingleton::~KvTlpMessagingSingleton()
{
    delete router;
    router = nullptr;
    Mutex_Destroy(&mutex);
}

KvTlpMessagingSingleton& KvTlpMessagingSingleton::Instance()
{
    // Built on the first call; the language makes concurrent first callers wait for the
    // constructor.
    static KvTlpMessagingSingleton instance;
    return instance;
}

// The address matters only when the router is created; later callers share the existing router
// whatever address they pass.
TlpRouter* KvTlpMessagingSingleton::GetInstance(uint16_t nodeAddress)
{
    KvTlpMessagingSingleton& self = Instance();
    Mutex_Acquire(&self.mutex);
    if (self.router) {
        self.refCount++;
    } else {
        // A failed allocation yields null instead of throwing. If Init fails, the new router is
        // deleted and the singleton stays empty, so a later call can try again.
        TlpRouter* router = new (std::nothrow) TlpRouter(nodeAddress);
        if (router && router->Init() != 0) {
            delete router;
            router = nullptr;
        }
        if (router) {
            self.router = router;
            self.refCount = 1;
        }
    }
    TlpRouter* result = self.router;
    Mutex_Release(&self.mutex);
    return result;
}

void KvTlpMessagingSingleton::ReleaseInstance()
{
    KvTlpMessagingSingleton& self = Instance();
    Mutex_Acquire(&self.mutex);
    // Testing router first keeps the count from dropping below zero. After two successful
    // GetInstance calls, the second release deletes the router.
    if (self.router && --self.refCount == 0) {
        delete self.router;
        self.router = nullptr;
    }
    Mutex_Release(&self.mutex);
}

// The mutex covers only the read of the pointer; the result must not be used after the last
// release.
TlpRouter* KvTlpMessagingSingleton::Peek()
{
    KvTlpMessagingSingleton& self = Instance();
    Mutex_Acquire(&self.mutex);
    TlpRouter* router = self.router;
    Mutex_Release(&self.mutex);
    return router;
}

int KvTlpMessaging_Init(int nodeAddress)
{
    return KvTlpMessagingSingleton::GetInstance((uint16_t)nodeAddress) ? 0 : -1;
}

int KvTlpMessaging_Destroy()
{
    if (!KvTlpMessagingSingleton::Peek())
        return -1;
    KvTlpMessagingSingleton::ReleaseInstance();
    return 0;
}

TlpRouter* KvTlpMessaging_GetRouter()
{
    return KvTlpMessagingSingleton::Peek();
}

MsgRouter* KvTlpMessaging_GetMsgRouter()
{
    TlpRouter* router = KvTlpMessaging_GetRouter();
    return router ? &router->router : nullptr;
}

MsgPort_Stream* KvTlpMessaging_CreateStreamPort(uint32_t receiveSize, uint32_t transmitSize)
{
    TlpRouter* router = KvTlpMessaging_GetRouter();
    if (!router)
        return nullptr;
    // The sum is taken in 64 bits so that two large sizes cannot wrap; the SIZE_MAX test matters
    // where size_t has 32 bits.
    uint64_t total = (uint64_t)receiveSize + transmitSize;
    if (total == 0 || total > SIZE_MAX)
        return nullptr;
    void* rings = MemAlloc((size_t)total);
    MsgPort_Stream* port = (MsgPort_Stream*)MemAlloc(sizeof(MsgPort_Stream));
    // The tests run left to right, so MsgPort_Stream_Init sees only non-null memory.
    if (!rings || !port || MsgPort_Stream_Init(port, &router->portManager, rings, receiveSize, transmitSize) != 0) {
        MemFree(rings);
        MemFree(port);
        return nullptr;
    }
    MsgPort_Stream_SetAutoFlush(port, true);
    return port;
}

void KvTlpMessaging_DestroyStreamPort(MsgPort_Stream* port)
{
    // Without a router the port is left untouched, so ports must be destroyed before the last
    // KvTlpMessaging_Destroy.
    if (!port || !KvTlpMessaging_GetRouter())
        return;
    MsgPort_Stream_Destroy(port);
    MemFree(port->receiveRing.data); // the one block holds both rings
    MemFree(port);
}

MsgPort_Datagram* KvTlpMessaging_CreateDatagramPort()
{
    TlpRouter* router = KvTlpMessaging_GetRouter();
    if (!router)
        return nullptr;
    MsgPort_Datagram* port = (MsgPort_Datagram*)MemAlloc(sizeof(MsgPort_Datagram));
    if (!port)
        return nullptr;
    // With no receive function, incoming messages are queued for MsgPort_Datagram_RcvRaw.
    if (MsgPort_Datagram_Init(port, &router->portManager, nullptr, nullptr) != 0) {
        MsgPort_Datagram_Destroy(port);
        MemFree(port);
        return nullptr;
    }
    return port;
}

void KvTlpMessaging_DestroyDatagramPort(MsgPort_Datagram* port)
{
    if (!port || !KvTlpMessaging_GetRouter())
        return;
    MsgPort_Datagram_Destroy(port);
    MemFree(port);
}

int KvTlpMessage_BindChannelPipeToAddr(IMsgChannelPipe* pipe, uint16_t address, uint16_t mask, const char* name,
                                       uint32_t mtu)
{
    TlpRouter* router = KvTlpMessaging_GetRouter();
    if (!router)
        return -1;
    return router->BindChannelPipeToAddr(pipe, address, mask, name, mtu);
}

int KvTlpMessage_UnbindChannelPipeFromAddr(IMsgChannelPipe* pipe)
{
    if (!KvTlpMessaging_GetRouter())
        return -1;
    return KvTlpMessaging_GetRouter()->UnbindChannelPipeFromAddr(pipe);
}
