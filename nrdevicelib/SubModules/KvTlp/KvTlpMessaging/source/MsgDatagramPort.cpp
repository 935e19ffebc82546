/*
 * Sends one message at a time and blocks the caller until the completion callback posts a
 * semaphore. Incoming messages go to the receive function or, without one, into a locked queue
 * that MsgPort_Datagram_RcvRaw empties. The outgoing packet, its segments and its header live in
 * the port, so one send must end before the next begins. MsgPort_Datagram_Send needs a prior
 * MsgPort_Datagram_Open, while MsgPort_Datagram_SendRaw sets the route itself.
 */
#include "MsgDatagramPort.h"

#include "MsgTransportProtocol.h"

namespace {

void Complete(MsgPacket* message, int status)
{
    if (message->completion)
        message->completion(message->context, message, status);
}

// The caller fills in the segments and totalLength first.
int SendAndWait(MsgPort_Datagram* port)
{
    port->packet.link.next = nullptr;
    port->packet.link.prev = nullptr;
    port->packet.completion = MsgPort_Datagram_Completion;
    port->packet.context = port;
    port->packet.segments = port->segments;
    int result = MsgPort_Send(&port->port, &port->packet);
    // A refused message gets no completion, so waiting for one would never end.
    if (result < 0)
        return result;
    // The completion may already have run inside MsgPort_Send; the semaphore's count remembers it.
    Semaphore_Pend(&port->sendDone);
    return __atomic_load_n(&port->sendStatus, __ATOMIC_SEQ_CST);
}

} // namespace

int MsgPort_Datagram_Init(MsgPort_Datagram* port, MsgPortManager* manager, MsgDatagramReceive receive, void* user)
{
    MsgPort_Init(&port->port, manager, MsgPort_Datagram_InHandler);
    port->receive = receive;
    port->user = user;
    port->sendStatus = 0;
    List_Init(&port->receivedMessages);
    int result = Semaphore_Init(&port->sendDone, 0, 0);
    if (result == 0)
        result = Semaphore_Init(&port->received, 0, 0);
    if (result == 0)
        result = CriticalSection_Init(&port->receivedLock);
    return result;
}

int MsgPort_Datagram_Destroy(MsgPort_Datagram* port)
{
    // Leaving the manager's list first keeps later lookups from finding the port while its queue
    // is emptied.
    MsgPort_Unregister(&port->port);
    // Every accepted message is completed exactly once, also the unread ones.
    CriticalSection_Enter(&port->receivedLock);
    List unread;
    // Moving the whole queue at once lets the completions run outside the lock.
    List_TransferInit(&unread, &port->receivedMessages);
    CriticalSection_Exit(&port->receivedLock);
    while (MsgPacket* message = (MsgPacket*)List_PopFront(&unread))
        Complete(message, 0);
    Semaphore_Destroy(&port->sendDone);
    Semaphore_Destroy(&port->received);
    CriticalSection_Destroy(&port->receivedLock);
    return 0;
}

int MsgPort_Datagram_Open(MsgPort_Datagram* port, uint16_t localAddress, uint16_t remoteAddress)
{
    return MsgPort_Register(&port->port, localAddress, remoteAddress, nullptr);
}

int MsgPort_Datagram_Send(MsgPort_Datagram* port, const void* data, uint32_t length)
{
    // The local address is zero until the port is registered.
    if (port->port.localAddress == 0)
        return kMsgPortWrongState;
    // The header's length field has 16 bits. Null data is accepted only with length 0.
    if ((!data && length) || length > 0xFFFF)
        return -1;
    MsgPort_PrepareTransportHeader(&port->port, port->header, kMsgTypePlain, (uint16_t)length);
    port->segments[0].data = port->header;
    port->segments[0].length = sizeof port->header;
    // The payload is not copied; the buffer must stay valid until the send returns.
    port->segments[1].data = (uint8_t*)data;
    port->segments[1].length = length;
    port->packet.totalLength = (uint64_t)length + sizeof port->header;
    return SendAndWait(port);
}

// The data must begin with its own transport header, which is sent as it is; remoteAddress only
// selects the route.
int MsgPort_Datagram_SendRaw(MsgPort_Datagram* port, uint16_t remoteAddress, const void* data, uint32_t length)
{
    if (!data || length < kMsgTransportHeaderSize)
        return -1;
    int result = MsgPort_SetRemote(&port->port, remoteAddress);
    if (result != 0)
        return result;
    port->segments[0].data = (uint8_t*)data;
    port->segments[0].length = length;
    port->packet.totalLength = length;
    return SendAndWait(port);
}

int MsgPort_Datagram_RcvRaw(MsgPort_Datagram* port, void* buffer, uint32_t length)
{
    // The semaphore is posted once for each queued message.
    Semaphore_Pend(&port->received);
    CriticalSection_Enter(&port->receivedLock);
    MsgPacket* message = (MsgPacket*)List_PopFront(&port->receivedMessages);
    CriticalSection_Exit(&port->receivedLock);
    if (!message)
        return 0;
    // A message that does not fit is used up, not put back, so a retry with a larger buffer gets
    // the next one.
    if (message->totalLength > length || !buffer) {
        Complete(message, kMsgDatagramTooLong);
        return kMsgDatagramTooLong;
    }
    MsgSegmentIter iter;
    MsgSegmentIter_Init(&iter, message);
    int count = (int)MsgSegmentIter_Read(&iter, buffer, message->totalLength);
    // Completed only after the copy, because the segments may be reused once the sender is told.
    Complete(message, 0);
    return count;
}

int MsgPort_Datagram_InHandler(MsgPort* port, int event, void* argument)
{
    if (event != kMsgPortEventMessage)
        return 0;
    MsgPort_Datagram* datagram = (MsgPort_Datagram*)port;
    MsgPacket* message = (MsgPacket*)argument;
    if (datagram->receive)
        return datagram->receive(datagram->user, datagram, message);
    CriticalSection_Enter(&datagram->receivedLock);
    List_PushBack(&datagram->receivedMessages, &message->link);
    CriticalSection_Exit(&datagram->receivedLock);
    // Posted after the message is in the list, so a woken reader finds it there.
    Semaphore_Post(&datagram->received);
    return 0;
}

void MsgPort_Datagram_Completion(void* context, MsgPacket* packet, int status)
{
    (void)packet;
    MsgPort_Datagram* port = (MsgPort_Datagram*)context;
    // Stored before the post, so the woken sender reads the status of this send.
    __atomic_store_n(&port->sendStatus, status, __ATOMIC_SEQ_CST);
    Semaphore_Post(&port->sendDone);
}
