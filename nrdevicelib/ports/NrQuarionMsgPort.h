#pragma once

// A stream port that, once connected, switches the Quarion floor or rack
// unit's end of the stream into the port's mode with a 9-byte request and
// keeps the unit's reply for the port's owner.

#include <cstdint>

#include "NrMsgStreamPort.h"

class NrQuarionMsgPort : public NrTlpMsgPort {
public:
    enum {
        kReplyBufferSize = 4096,
        kReplyHeaderSize = 8,
        kRequestSize = 9,
        kOpenFailed = -9300,
        kModeNotSupported = -9105,
        kRequestNotSent = -9124,
        kReplyHeaderMissing = -9123, // also: the reply's payload did not arrive whole
        kReplyEmpty = -9122,
        kReplyTooLong = -9125, // more payload than the reply buffer holds
        kNoReplyBuffer = -2,
    };

    NrQuarionMsgPort(ePortMode mode, unsigned localPort, unsigned remoteAddress, int heartbeatTimeout,
                     int heartbeatInterval);
    ~NrQuarionMsgPort() override;

    int open() override;
    int changeMode(ePortMode mode) override;
    virtual int handshake(ePortMode mode);
    virtual int echo() { return 0; }

    // The last mode reply, header and payload; valid until the next handshake.
    const unsigned char* replyBuffer() const { return fReply; }
    uint32_t replyPayloadLength() const;

    // The pause after the update-mode request, which gets no reply.
    void setUpdateModePause(unsigned ms) { fUpdateModePauseMs = ms; }

    // The 9 request bytes for a mode; false for a mode without a request.
    static bool buildModeRequest(ePortMode mode, unsigned char request[kRequestSize]);

private:
    unsigned char* fReply; // kReplyBufferSize bytes, owned
    unsigned fUpdateModePauseMs;
};
