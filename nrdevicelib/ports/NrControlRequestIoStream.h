#pragma once

#include "IOStream.h"
#include "NrUsbControlEndpointItf.h"

// The device's vendor request 0x68 as a byte stream for the update protocol,
// in pieces of at most 64 bytes. Read and write return 0 on success, not a
// byte count. Owns nothing; lives for one update.
//
// Writes shorter than a piece are gathered into full pieces; what is left
// goes out before a read, on flush and on close, and a write of a piece or
// more goes out whole (with what was gathered in front of it). The bytes on
// the wire are the same, in fewer requests; a failure of gathered bytes is
// reported by the call that sends them.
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
    int close() { return sendPending(); }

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
    int piece(unsigned char* data, unsigned long length, NrUsbControlTransferDirection direction);
    int sendPending();
    int gatherWrite(const unsigned char* data, unsigned int length);

    Record fRecord;
    NrUsbControlEndpointItf* fControl; // not owned
    IOStreamOperations fOperations;
    unsigned char fPending[kPieceSize];
    unsigned fPendingCount;
};
