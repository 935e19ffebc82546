#pragma once

#include "IOStream.h"
#include "NrUsbControlEndpointItf.h"

// The device's vendor request 0x68 as a byte stream for the update protocol,
// in pieces of at most 64 bytes. Read and write return 0 on success, not a
// byte count. Owns nothing; lives for one update.
class NrControlRequestIoStream {
public:
    static constexpr unsigned char kStreamRequest = 0x68;
    static constexpr unsigned kPieceSize = 64;

    NrControlRequestIoStream();
    virtual ~NrControlRequestIoStream() {}

    NrControlRequestIoStream(const NrControlRequestIoStream&) = delete;
    NrControlRequestIoStream& operator=(const NrControlRequestIoStream&) = delete;

    int initialize(NrUsbControlEndpointItf* itf);
    int open() { return 0; }
    int close() { return 0; }

    // The record to hand to the update protocol.
    IOStream* ioStream() { return &fRecord.stream; }

    static int staticRead(IOStream* stream, void* buffer, unsigned int length);
    static int staticWrite(IOStream* stream, const void* buffer, unsigned int length);
    static int staticSeek(IOStream* stream, int offset, int origin);
    static int staticFlush(IOStream* stream, bool wait);

    int read(void* buffer, unsigned int length);
    int write(const void* buffer, unsigned int length);
    int doXfer(void* buffer, unsigned int length, NrUsbControlTransferDirection direction);

private:
    // The operations find their object through the pointer right after the record.
    struct Record {
        IOStream stream;
        NrControlRequestIoStream* self;
    };
    static NrControlRequestIoStream* from(IOStream* stream);

    Record fRecord;
    NrUsbControlEndpointItf* fControl; // not owned
    IOStreamOperations fOperations;
};
