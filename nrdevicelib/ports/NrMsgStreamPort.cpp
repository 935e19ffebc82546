/*
 * Runs a port's life over one messaging stream: the constructor creates it, open() binds and
 * connects it, close() closes it, and the destructor destroys it. fPortLock guards the change
 * between open and closed, while read and write only look at the atomic fOpen and go to the
 * stream's own operations. Observers are told before and after opening and closing.
 */
#include "NrMsgStreamPort.h"

#include "KvTlpMessaging.h"
#include "NrTrace.h"

NrTlpMsgPort::NrTlpMsgPort(ePortMode mode, unsigned localPort, unsigned remoteAddress, int heartbeatTimeout,
                           int heartbeatInterval)
    : NrMsgPort(mode, 0, heartbeatTimeout, heartbeatInterval), fLocalPort(localPort),
      fRemoteAddress(remoteAddress), fStream(nullptr)
{
    // A failed creation is kept as a null fStream, which open, read, readAll and write answer with
    // kNoStream.
    fStream = KvTlpMessaging_CreateStreamPort(kStreamBufferSize, kTransmitBufferSize);
    if (!fStream)
        _NrTrace("NrTlpMsgPort() mode %s - Failed to create port!\n", mode == kEditorMode ? "Editor" : "Librarian");
}

NrTlpMsgPort::~NrTlpMsgPort()
{
    close();
    fPortLock.lock();
    if (fStream) {
        KvTlpMessaging_DestroyStreamPort(fStream);
        fStream = nullptr;
    }
    fPortLock.unlock();
}

int NrTlpMsgPort::open()
{
    fPortLock.lock();
    if (fOpen) {
        fPortLock.unlock();
        // Positive, so a caller that tests for r < 0 does not take it for a failure.
        return kAlreadyOpen;
    }
    // A port without a stream cannot talk to the unit: that is no success.
    if (!fStream) {
        fPortLock.unlock();
        return kNoStream;
    }
    const char* mode = MessagePortModeName(fMode);
    postNotification(kPortWillOpen, NrVariant());
    MsgPort_Stream_SetAutoFlush(fStream, true);
    MsgPort_Stream_SetHeartbeatTimeout(fStream, fHeartbeatTimeout, fHeartbeatInterval);
    // The node bits are merged into the port and the result is cut to 16 bits: local port 0x15
    // binds as 0x2015.
    uint16_t local = static_cast<uint16_t>(fLocalPort | kLocalNodeBits);
    _NrTrace("NrTlpMsgPort::open() mode %s - Binding firmware service to local address 0x%lx\n", mode,
             static_cast<unsigned long>(local));
    int r = MsgPort_Stream_Bind(fStream, local, nullptr);
    if (r < 0) {
        _NrTrace("NrTlpMsgPort::open() mode %s - Failed to bind firmware service, response = %d!\n", mode, r);
        fPortLock.unlock();
        return r;
    }
    _NrTrace("NrTlpMsgPort::open() mode %s - Attempting to connect service to remote address 0x%lx\n", mode,
             static_cast<unsigned long>(fRemoteAddress));
    r = MsgPort_Stream_Connect(fStream, static_cast<uint16_t>(fRemoteAddress));
    if (r < 0) {
        _NrTrace("NrTlpMsgPort::open() mode %s - Connection FAILED, response = %d!\n", mode, r);
        fPortLock.unlock();
        return r;
    }
    MsgPort_Stream_SetHeartbeatTimeout(fStream, fHeartbeatTimeout, fHeartbeatInterval);
    postNotification(kPortDidOpen, NrVariant());
    _NrTrace("NrTlpMsgPort::open() mode %s - Connection established HeartbeatInterval--, heartbeatTimeout %d, "
             "heartbeatInterval %d!\n",
             mode, fHeartbeatTimeout, fHeartbeatInterval);
    fOpen = true;
    fPortLock.unlock();
    return 0;
}

int NrTlpMsgPort::close()
{
    _NrTrace("NrTlpMsgPort::close()\n");
    fPortLock.lock();
    if (!fOpen || fClosing) {
        fPortLock.unlock();
        return 0;
    }
    // Shuts out a second close() while the lock is released for the notification, such as one from
    // a WillClose handler, which returns 0 at once.
    fClosing = true;
    fPortLock.unlock();
    postNotification(kPortWillClose, NrVariant());
    fPortLock.lock();
    if (fStream)
        MsgPort_Stream_Close(fStream);
    fOpen = false;
    fClosing = false;
    fPortLock.unlock();
    postNotification(kPortDidClose, NrVariant());
    return 0;
}

int NrTlpMsgPort::read(void* buffer, unsigned long length)
{
    if (!fStream || !fOpen)
        return kNoStream;
    return fStream->stream.ops->read(&fStream->stream, buffer, static_cast<unsigned int>(length));
}

int NrTlpMsgPort::readAll(void* buffer, unsigned long length)
{
    if (!fStream || !fOpen)
        return kNoStream;
    int r = read(buffer, length);
    if (r < 0)
        return r;
    // A negative stream result passes through above; a short count becomes an error, so 5 bytes
    // where 8 were asked for give kShortRead with the 5 already in the buffer.
    return static_cast<unsigned long>(r) == length ? r : kShortRead;
}

int NrTlpMsgPort::write(const void* buffer, unsigned long length)
{
    if (!fStream || !fOpen)
        return kNoStream;
    return fStream->stream.ops->write(&fStream->stream, buffer, static_cast<unsigned int>(length));
}
