/*
 * Hands out port numbers on the local node and delivers incoming messages to the port whose
 * address matches. The manager acts as a channel towards the router, with HandleIncomingMsg as its
 * queueOut. MsgPort_Register claims a number, finds the route to the remote side and then lists
 * the port; MsgPort_Send later uses that stored route directly. One mutex guards the port list and
 * the bitmap of free numbers.
 */
#include "MsgPortManager.h"

#include "MsgRouter.h"
#include "MsgTransportProtocol.h"

#include <stdint.h>

namespace {

// One bit per number, set while it is free: number 37 is bit 5 of word 1.
bool IsFree(const MsgPortManager* manager, unsigned number)
{
    return (manager->freePorts[number / 32] >> (number % 32)) & 1u;
}

void SetFree(MsgPortManager* manager, unsigned number, bool isFree)
{
    if (isFree)
        manager->freePorts[number / 32] |= 1u << (number % 32);
    else
        manager->freePorts[number / 32] &= ~(1u << (number % 32));
}

void ReleaseNumber(MsgPortManager* manager, uint16_t address)
{
    Mutex_Acquire(&manager->mutex);
    SetFree(manager, address & 0xFF, true);
    Mutex_Release(&manager->mutex);
}

} // namespace

int MsgPortManager_Init(MsgPortManager* manager, MsgRouter* router, uint16_t nodeAddress)
{
    manager->channel.router = router;
    manager->channel.mtu = 0xFFFF;
    manager->channel.queueOut = HandleIncomingMsg;
    manager->channel.inPacketDone = nullptr;
    manager->channel.context = router;
    manager->nodeAddress = nodeAddress;
    for (uint32_t& word : manager->freePorts)
        word = 0xFFFFFFFFu;
    List_Init(&manager->ports);
    int result = Mutex_Init(&manager->mutex);
    if (result != 0)
        return result;
    // Comes last because the router can deliver messages as soon as the entry exists, and delivery
    // needs the list and the mutex.
    return MsgRouter_AddRoutingEntry(router, nodeAddress, 0xFF, 0, &manager->channel);
}

int MsgPortManager_Destroy(MsgPortManager* manager)
{
    // The channel leaves the router before the mutex goes, since HandleIncomingMsg locks it.
    if (manager->channel.router)
        MsgRouter_RemoveChannel(manager->channel.router, &manager->channel);
    Mutex_Destroy(&manager->mutex);
    return 0;
}

int MsgPortManager_Tick(MsgPortManager* manager, uint32_t elapsedMs)
{
    Mutex_Acquire(&manager->mutex);
    for (ListLink* link = manager->ports.next; link != &manager->ports; link = link->next) {
        MsgPort* port = (MsgPort*)link;
        // Handlers run with the mutex held, and link->next is read after they return, so a handler
        // must not unregister its port here. The elapsed time travels as the pointer's value, not
        // as an address.
        if (port->handler)
            port->handler(port, kMsgPortEventTick, (void*)(uintptr_t)elapsedMs);
    }
    Mutex_Release(&manager->mutex);
    return 0;
}

uint16_t MsgPortManager_GetFullLocalAddress(MsgPortManager* manager, uint8_t portNumber)
{
    // The low byte of nodeAddress is dropped: node 0x0100 and port 0x25 give 0x0125.
    return (uint16_t)((manager->nodeAddress & 0xFF00) | portNumber);
}

int HandleIncomingMsg(MsgChannel* channel, MsgPacket* message)
{
    // Relies on the channel being at the start of MsgPortManager.
    MsgPortManager* manager = (MsgPortManager*)channel;
    uint8_t bytes[kMsgTransportHeaderSize];
    MsgSegmentIter iter;
    MsgSegmentIter_Init(&iter, message);
    // The header may be spread over several segments, so it is gathered into bytes first; a
    // message shorter than a header finds no port.
    if (MsgSegmentIter_Read(&iter, bytes, sizeof bytes) != sizeof bytes)
        return kMsgPortNoPort;
    MsgTransportHeader header;
    MsgTransportHeader_Unpack(&header, bytes);

    MsgPort* found = nullptr;
    Mutex_Acquire(&manager->mutex);
    for (ListLink* link = manager->ports.next; link != &manager->ports; link = link->next) {
        MsgPort* port = (MsgPort*)link;
        if (port->localAddress == header.destination) {
            found = port;
            break;
        }
    }
    // Unlike the tick, the handler is called without the mutex. Its result goes back unchanged,
    // and a negative one leaves the message with the caller.
    Mutex_Release(&manager->mutex);
    if (found && found->handler)
        return found->handler(found, kMsgPortEventMessage, message);
    return kMsgPortNoPort;
}

int HandleRemoteNodeEvent(MsgPortManager* manager, uint16_t address, int event)
{
    Mutex_Acquire(&manager->mutex);
    for (ListLink* link = manager->ports.next; link != &manager->ports; link = link->next) {
        MsgPort* port = (MsgPort*)link;
        // Only the node bytes are compared, so an event for 0x0200 reaches ports talking to 0x0205
        // and 0x0210.
        if ((port->remoteAddress >> 8) == (address >> 8) && port->handler)
            port->handler(port, event, nullptr);
    }
    Mutex_Release(&manager->mutex);
    return 0;
}

int MsgPort_Init(MsgPort* port, MsgPortManager* manager, MsgPortHandler handler)
{
    port->link.next = nullptr;
    port->link.prev = nullptr;
    port->manager = manager;
    port->routeTarget = nullptr;
    port->handler = handler;
    port->localAddress = 0;
    port->remoteAddress = 0;
    return 0;
}

int MsgPort_Destroy(MsgPort* port)
{
    return MsgPort_Unregister(port);
}

int MsgPort_Register(MsgPort* port, uint16_t localAddress, uint16_t remoteAddress, uint16_t* result)
{
    MsgPortManager* manager = port->manager;
    if (!manager)
        return kMsgPortWrongState;
    // An earlier registration is given up first, so after a failure the port is unregistered.
    MsgPort_Unregister(port);

    // Only the low byte of localAddress counts; zero asks for a number from the dynamic range.
    unsigned number = localAddress & 0xFF;
    Mutex_Acquire(&manager->mutex);
    if (number != 0) {
        if (!IsFree(manager, number)) {
            Mutex_Release(&manager->mutex);
            return kMsgPortInUse;
        }
    } else {
        for (unsigned candidate = kMsgPortFirstDynamic; candidate <= kMsgPortLastDynamic; ++candidate) {
            if (IsFree(manager, candidate)) {
                number = candidate;
                break;
            }
        }
        if (number == 0) {
            Mutex_Release(&manager->mutex);
            return kMsgPortNoDynamicPort;
        }
    }
    // Claimed before the mutex is released, so no other port can take the number during the route
    // lookup.
    SetFree(manager, number, false);
    uint16_t address = MsgPortManager_GetFullLocalAddress(manager, (uint8_t)number);
    Mutex_Release(&manager->mutex);

    int error = MsgPort_SetRemote(port, remoteAddress);
    if (error != 0) {
        // The port is not listed yet, so MsgPort_Unregister would not return this number.
        ReleaseNumber(manager, address);
        return error;
    }
    if (result)
        *result = address;
    Mutex_Acquire(&manager->mutex);
    port->localAddress = address;
    // From here on incoming messages can find the port, which is why address and route are set
    // beforehand.
    List_PushBack(&manager->ports, &port->link);
    Mutex_Release(&manager->mutex);
    return 0;
}

int MsgPort_Unregister(MsgPort* port)
{
    MsgPortManager* manager = port->manager;
    if (!manager)
        return 0;
    Mutex_Acquire(&manager->mutex);
    // A null link means the port is not listed. Skipping the bitmap then keeps a repeated call
    // from changing the bit for number 0.
    if (port->link.next) {
        List_Remove(&port->link);
        SetFree(manager, port->localAddress & 0xFF, true);
    }
    port->localAddress = 0;
    Mutex_Release(&manager->mutex);
    return 0;
}

int MsgPort_SetRemote(MsgPort* port, uint16_t remoteAddress)
{
    if (!port->manager)
        return kMsgPortWrongState;
    // Zero clears the route and counts as success; the port can still receive but not send.
    if (remoteAddress == 0) {
        port->remoteAddress = 0;
        port->routeTarget = nullptr;
        return 0;
    }
    MsgChannel* target = nullptr;
    if (MsgRouter_GetRoutingInfo(port->manager->channel.router, remoteAddress, &target) != 0 || !target) {
        // The old route is dropped too, so a later send fails instead of going to the previous
        // target.
        port->remoteAddress = 0;
        port->routeTarget = nullptr;
        return kMsgRouterNoRoute;
    }
    port->routeTarget = target;
    port->remoteAddress = remoteAddress;
    return 0;
}

// The route is not looked up again here. A negative result leaves the packet with the caller.
int MsgPort_Send(MsgPort* port, MsgPacket* packet)
{
    MsgChannel* target = port->routeTarget;
    if (!target || !target->queueOut)
        return kMsgPortWrongState;
    return target->queueOut(target, packet);
}

// Both addresses are taken from the port as it stands, so registration and the remote side must be
// settled first, or zeros are written. The datagram port passes the payload length without the
// header.
void MsgPort_PrepareTransportHeader(MsgPort* port, uint8_t* destination, uint8_t type, uint16_t length)
{
    MsgTransportHeader header;
    header.type = type;
    header.version = kMsgTransportVersion;
    header.length = length;
    header.source = port->localAddress;
    header.destination = port->remoteAddress;
    MsgTransportHeader_Pack(&header, destination);
}
