/*
 * Carries a byte stream to and from a device as vendor control requests of at most kPieceSize
 * bytes. Short writes gather in fPending until a piece is full, a read needs them sent, or the
 * stream is flushed, so a writer must flush after its last short write. Reads and long writes pass
 * straight between the caller's buffer and the device. C-style callers come in through a table of
 * static functions, which find the object again from the stream pointer and join the same paths.
 */
#include "NrControlRequestIoStream.h"

#include <cstring>

NrControlRequestIoStream::NrControlRequestIoStream()
    : fRecord{{nullptr}, nullptr}, fControl(nullptr), fOperations{}, fPending{}, fPendingCount(0)
{
}

// Must run before any transfer. The interface is only borrowed; a null one is accepted here, but
// later transfers of non-zero length then return -1.
int NrControlRequestIoStream::initialize(NrUsbControlEndpointItf* itf)
{
    fControl = itf;
    fOperations.read = staticRead;
    fOperations.write = staticWrite;
    fOperations.seek = staticSeek;
    fOperations.flush = staticFlush;
    fRecord.stream.ops = &fOperations;
    // Holds this object's own address, so a copied or moved object would still lead callbacks to
    // the old one.
    fRecord.self = this;
    return 0;
}

NrControlRequestIoStream* NrControlRequestIoStream::from(IOStream* stream)
{
    // The cast works because the stream is the first member of Record; it holds only for streams
    // that are part of such a record.
    return stream ? reinterpret_cast<Record*>(stream)->self : nullptr;
}

int NrControlRequestIoStream::staticRead(IOStream* stream, void* buffer, unsigned int length)
{
    NrControlRequestIoStream* self = from(stream);
    return self ? self->doXfer(buffer, length, kNrUsbDirectionDeviceToHost) : -1;
}

int NrControlRequestIoStream::staticWrite(IOStream* stream, const void* buffer, unsigned int length)
{
    NrControlRequestIoStream* self = from(stream);
    return self ? self->write(buffer, length) : -1;
}

int NrControlRequestIoStream::staticSeek(IOStream*, int, int)
{
    return -3;
}

int NrControlRequestIoStream::staticFlush(IOStream* stream, bool)
{
    NrControlRequestIoStream* self = from(stream);
    return self ? self->sendPending() : -1;
}

int NrControlRequestIoStream::read(void* buffer, unsigned int length)
{
    return doXfer(buffer, length, kNrUsbDirectionDeviceToHost);
}

int NrControlRequestIoStream::write(const void* buffer, unsigned int length)
{
    // Tested before the pointers, so an empty write succeeds even with a null buffer, and leaves
    // gathered bytes waiting.
    if (length == 0)
        return 0;
    if (!fControl || !buffer)
        return -1;
    return gatherWrite(static_cast<const unsigned char*>(buffer), length);
}

// Callers must have checked fControl and kept length within kPieceSize.
int NrControlRequestIoStream::piece(unsigned char* data, unsigned long length, NrUsbControlTransferDirection direction)
{
    return fControl->ControlRequest(kStreamRequest, kNrUsbRequestTypeVendor, direction, kNrUsbRecipientDevice, 0, 0,
                                    data, length);
}

int NrControlRequestIoStream::sendPending()
{
    if (fPendingCount == 0)
        return 0;
    if (!fControl)
        return -1;
    const unsigned long n = fPendingCount;
    // Cleared before the request goes out, so the bytes of a failed request are not sent again by
    // the next flush.
    fPendingCount = 0;
    return piece(fPending, n, kNrUsbDirectionHostToDevice);
}

int NrControlRequestIoStream::gatherWrite(const unsigned char* data, unsigned int length)
{
    // Decides what happens to the tail: a write of at least one piece is sent out completely, a
    // shorter one may stay gathered. Were kPieceSize 64 with 10 bytes waiting, a write of 100
    // would send 64 and then 46, while a write of 60 would send 64 and keep 6.
    const bool whole = length >= kPieceSize;
    // Fill up what was gathered first, so that the bytes keep their order.
    if (fPendingCount > 0) {
        unsigned take = kPieceSize - fPendingCount;
        if (take > length)
            take = length;
        std::memcpy(fPending + fPendingCount, data, take);
        fPendingCount += take;
        data += take;
        length -= take;
        if (fPendingCount == kPieceSize || (whole && length == 0)) {
            int r = sendPending();
            if (r < 0)
                return r;
        }
    }
    // Full pieces straight from the caller's bytes.
    while (length >= kPieceSize) {
        int r = piece(const_cast<unsigned char*>(data), kPieceSize, kNrUsbDirectionHostToDevice);
        // Pieces already sent stay sent, and the rest of the caller's bytes are not gathered.
        if (r < 0)
            return r;
        data += kPieceSize;
        length -= kPieceSize;
    }
    if (length == 0)
        return 0;
    if (whole)
        return piece(const_cast<unsigned char*>(data), length, kNrUsbDirectionHostToDevice);
    // The buffer is empty here: either nothing was waiting, or it was filled and sent above. Fewer
    // than kPieceSize bytes remain, so they fit from the start.
    std::memcpy(fPending, data, length);
    fPendingCount = length;
    return 0;
}

int NrControlRequestIoStream::doXfer(void* buffer, unsigned int length, NrUsbControlTransferDirection direction)
{
    if (length == 0)
        return 0;
    if (!fControl || !buffer)
        return -1;
    // The device answers only what it was fully asked.
    if (int r = sendPending(); r < 0)
        return r;
    unsigned char* position = static_cast<unsigned char*>(buffer);
    unsigned int remaining = length;
    int result = 0;
    while (remaining > 0) {
        // Were kPieceSize 64, a transfer of 150 bytes would be asked for as 64, 64 and 22.
        unsigned long piece = remaining < kPieceSize ? remaining : kPieceSize;
        result = fControl->ControlRequest(kStreamRequest, kNrUsbRequestTypeVendor, direction, kNrUsbRecipientDevice,
                                          0, 0, position, piece);
        if (result < 0)
            return result;
        position += piece;
        remaining -= static_cast<unsigned int>(piece);
    }
    // This is the last request's result, not a total over the pieces.
    return result;
}
