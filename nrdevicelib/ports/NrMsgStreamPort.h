#pragma once

// A message port over one reliable stream of the messaging stack: opening
// binds a local port of the host node and connects to an address on the
// device with the device's heartbeat settings; reads and writes go to the
// stream.

#include <cstdint>

#include "NrMsgPort.h"

struct MsgPort_Stream;

class NrTlpMsgPort : public NrMsgPort {
public:
    enum {
        kStreamBufferSize = 4096,
        // A whole update chunk fits, so a write of one goes out as segments
        // back to back, up to the peer's window, without waking the writer
        // for every segment.
        kTransmitBufferSize = 64 * 1024,
        kLocalNodeBits = 0x2000,
        kAlreadyOpen = 2,
        kNoStream = -1,
        kShortRead = -41,
    };

    NrTlpMsgPort(ePortMode mode, unsigned localPort, unsigned remoteAddress, int heartbeatTimeout,
                 int heartbeatInterval);
    ~NrTlpMsgPort() override;

    int open() override;
    int close() override;
    int read(void* buffer, unsigned long length) override;
    int readAll(void* buffer, unsigned long length) override;
    int write(const void* buffer, unsigned long length) override;
    int changeMode(ePortMode) override { return -3; }
    // The MsgPort_Stream, whose IOStream the update engine uses.
    void* getUnderlyingPort() override { return fStream; }

    unsigned localPort() const { return fLocalPort; }
    unsigned remoteAddress() const { return fRemoteAddress; }

protected:
    unsigned fLocalPort;
    unsigned fRemoteAddress;
    MsgPort_Stream* fStream; // owned; null when its creation failed
};
