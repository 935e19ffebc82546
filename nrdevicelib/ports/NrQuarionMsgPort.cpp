/*
 * Adds a mode handshake to the stream port: open() connects the stream and then asks the unit for
 * the port's own mode through changeMode(). That checks whether the switch is permitted, and
 * handshake() sends the request and reads an 8-byte header and its payload into fReply. fMode
 * changes only once the handshake has succeeded. Update mode has no reply, so a pause takes its
 * place.
 */
#include "NrQuarionMsgPort.h"

#include <cstring>
#include <new>

#include "NrThreadPool.h"
#include "NrTrace.h"

namespace {

// Modes without a case here have no request, and the outputs stay untouched when it returns false.
bool modeCode(ePortMode mode, uint16_t& expectReply, uint16_t& code)
{
    switch (mode) {
    case kUpdateMode:
        expectReply = 0;
        code = 3;
        return true;
    case kEditorMode:
        expectReply = 1;
        code = 6;
        return true;
    case kLibrarianMode:
        expectReply = 1;
        code = 2;
        return true;
    case kDeviceInfoMode:
        expectReply = 1;
        code = 5;
        return true;
    case kQuarionNotificationMode:
        expectReply = 1;
        code = 4;
        return true;
    default:
        return false;
    }
}

// These three modes may be exchanged for one another on an open port; editor and notification mode
// can only be asked for again.
bool isLibrarianFamily(ePortMode mode)
{
    return mode == kUpdateMode || mode == kLibrarianMode || mode == kDeviceInfoMode;
}

} // namespace

NrQuarionMsgPort::NrQuarionMsgPort(ePortMode mode, unsigned localPort, unsigned remoteAddress, int heartbeatTimeout,
                                   int heartbeatInterval)
    : NrTlpMsgPort(mode, localPort, remoteAddress, heartbeatTimeout, heartbeatInterval),
      fReply(new (std::nothrow) unsigned char[kReplyBufferSize]()), fUpdateModePauseMs(400)
{
}

NrQuarionMsgPort::~NrQuarionMsgPort()
{
    // The stream goes first (base destructor closes it); the reply buffer is ours.
    close();
    delete[] fReply;
    fReply = nullptr;
}

uint32_t NrQuarionMsgPort::replyPayloadLength() const
{
    if (!fReply)
        return 0;
    // The length is little-endian at offset 4 of the header: bytes 10 01 00 00 give 0x110, or 272.
    return static_cast<uint32_t>(fReply[4]) | static_cast<uint32_t>(fReply[5]) << 8 |
           static_cast<uint32_t>(fReply[6]) << 16 | static_cast<uint32_t>(fReply[7]) << 24;
}

bool NrQuarionMsgPort::buildModeRequest(ePortMode mode, unsigned char request[kRequestSize])
{
    uint16_t expect = 0, code = 0;
    if (!modeCode(mode, expect, code))
        return false;
    // Librarian mode gives 01 00 02 00 01 00 00 00 02: two little-endian 16-bit values, then a 1
    // where replies hold their payload length, then the code again as the single byte after the
    // 8-byte header.
    request[0] = static_cast<unsigned char>(expect);
    request[1] = static_cast<unsigned char>(expect >> 8);
    request[2] = static_cast<unsigned char>(code);
    request[3] = static_cast<unsigned char>(code >> 8);
    request[4] = 1;
    request[5] = 0;
    request[6] = 0;
    request[7] = 0;
    request[8] = static_cast<unsigned char>(code);
    return true;
}

int NrQuarionMsgPort::open()
{
    _NrTrace("NrQuarionMsgPort::open()\n");
    int r = NrTlpMsgPort::open();
    if (r == kAlreadyOpen) {
        _NrTrace("NrQuarionMsgPort::open() port already open.\n");
        return kAlreadyOpen;
    }
    if (r != 0) {
        _NrTrace("NrQuarionMsgPort::open() failed.\n");
        // The stream's own error code is replaced by one value; only the trace lines of the base
        // class show it.
        return kOpenFailed;
    }
    _NrTrace("NrQuarionMsgPort::open() port opened, changing mode.\n");
    // Asking for the current mode passes the check in changeMode() for each mode that has a
    // request. If the change fails, the stream stays open until close() or the destructor.
    r = changeMode(fMode);
    if (r < 0)
        _NrTrace("NrQuarionMsgPort::open() changeMode() failed, response = %d\n", r);
    return r;
}

int NrQuarionMsgPort::changeMode(ePortMode mode)
{
    ePortMode current = fMode;
    _NrTrace("NrQuarionMsgPort::changeMode(%s), current mode %s\n", MessagePortModeName(mode),
             MessagePortModeName(current));
    NrVariant change;
    change.initAsDictionary();
    change["oldMode"] = NrVariant(static_cast<int32_t>(current));
    change["newMode"] = NrVariant(static_cast<int32_t>(mode));
    // Posted before the check, so observers may see WillChangePortMode with no DidChangePortMode
    // after it when the switch is refused or fails.
    postNotification(kPortWillChangePortMode, change);
    bool allowed = false;
    if (mode == kEditorMode)
        allowed = current == kEditorMode;
    else if (mode == kQuarionNotificationMode)
        allowed = current == kQuarionNotificationMode;
    else if (isLibrarianFamily(mode))
        allowed = isLibrarianFamily(current);
    if (!allowed)
        return kModeNotSupported;
    int r = handshake(mode);
    if (r != 0)
        return r;
    fMode = mode;
    postNotification(kPortDidChangePortMode, change);
    return 0;
}

int NrQuarionMsgPort::handshake(ePortMode mode)
{
    _NrTrace("NrQuarionMsgPort::handshake(%s)\n", MessagePortModeName(mode));
    unsigned char request[kRequestSize];
    if (!buildModeRequest(mode, request))
        return kModeNotSupported;
    int n = write(request, kRequestSize);
    if (n != kRequestSize) {
        _NrTrace("NrQuarionMsgPort::handshake() write only sent %d bytes to %s.\n", n, MessagePortModeName(mode));
        return kRequestNotSent;
    }
    if (mode == kUpdateMode) {
        NrThreadPool::sleep(fUpdateModePauseMs);
        return 0;
    }
    if (!fReply)
        return kNoReplyBuffer;
    // Cleared so that nothing of the former reply stays behind a shorter one or a failed read.
    std::memset(fReply, 0, kReplyBufferSize);
    n = read(fReply, kReplyHeaderSize);
    _NrTrace("NrQuarionMsgPort::handshake() read %d bytes (CommonHeader) from message port.\n", n);
    if (n != kReplyHeaderSize) {
        _NrTrace("NrQuarionMsgPort::handshake() read %d bytes of header from librarian\n", n);
        return kReplyHeaderMissing;
    }
    uint32_t length = replyPayloadLength();
    if (length == 0)
        return kReplyEmpty;
    // A payload past the buffer would overrun it; the reply is refused.
    if (length > static_cast<uint32_t>(kReplyBufferSize - kReplyHeaderSize)) {
        _NrTrace("NrQuarionMsgPort::handshake() reply of %u bytes does not fit the reply buffer\n", length);
        return kReplyTooLong;
    }
    n = read(fReply + kReplyHeaderSize, length);
    _NrTrace("NrQuarionMsgPort::handshake() read %d bytes (payload) from message port.\n", n);
    if (n < 0 || static_cast<uint32_t>(n) != length)
        return kReplyHeaderMissing;
    return 0;
}
