#include "NrControlRequestIoStream.h"

NrControlRequestIoStream::NrControlRequestIoStream() : fRecord{{nullptr}, nullptr}, fControl(nullptr), fOperations{}
{
}

int NrControlRequestIoStream::initialize(NrUsbControlEndpointItf* itf)
{
    fControl = itf;
    fOperations.read = staticRead;
    fOperations.write = staticWrite;
    fOperations.seek = staticSeek;
    fOperations.flush = staticFlush;
    fRecord.stream.ops = &fOperations;
    fRecord.self = this;
    return 0;
}

NrControlRequestIoStream* NrControlRequestIoStream::from(IOStream* stream)
{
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
    return self ? self->doXfer(const_cast<void*>(buffer), length, kNrUsbDirectionHostToDevice) : -1;
}

int NrControlRequestIoStream::staticSeek(IOStream*, int, int)
{
    return -3;
}

int NrControlRequestIoStream::staticFlush(IOStream*, bool)
{
    return 0;
}

int NrControlRequestIoStream::read(void* buffer, unsigned int length)
{
    return doXfer(buffer, length, kNrUsbDirectionDeviceToHost);
}

int NrControlRequestIoStream::write(const void* buffer, unsigned int length)
{
    return doXfer(const_cast<void*>(buffer), length, kNrUsbDirectionHostToDevice);
}

int NrControlRequestIoStream::doXfer(void* buffer, unsigned int length, NrUsbControlTransferDirection direction)
{
    if (length == 0)
        return 0;
    if (!fControl || !buffer)
        return -1;
    unsigned char* position = static_cast<unsigned char*>(buffer);
    unsigned int remaining = length;
    int result = 0;
    while (remaining > 0) {
        unsigned long piece = remaining < kPieceSize ? remaining : kPieceSize;
        result = fControl->ControlRequest(kStreamRequest, kNrUsbRequestTypeVendor, direction, kNrUsbRecipientDevice,
                                          0, 0, position, piece);
        if (result < 0)
            return result;
        position += piece;
        remaining -= static_cast<unsigned int>(piece);
    }
    return result;
}
