#pragma once

// The Quarion mode port's handshake replies and the unit's version reply,
// from a port whose unit answers with the input's bytes. The first byte
// chooses: bits 0-2 the port's mode (editor, librarian, device information,
// notification, update; taken modulo 5), bits 3-6 a mode the port then
// changes to (0 none, 1 to 5 that list, anything else none), bit 7 a port
// that fails once its bytes end instead of reading short.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "NrQuarionDevice.h"
#include "NrQuarionMsgPort.h"

class NrFuzzScriptedQuarionPort : public NrQuarionMsgPort {
public:
    NrFuzzScriptedQuarionPort(ePortMode mode, const uint8_t* data, size_t size, bool failAtEnd)
        : NrQuarionMsgPort(mode, 0, 0x03EF, 4000, 1000), fData(data), fSize(size), fFailAtEnd(failAtEnd)
    {
        setUpdateModePause(0);
    }
    int read(void* buffer, unsigned long length) override
    {
        size_t left = fSize - fPos;
        if (left == 0 && fFailAtEnd && length > 0)
            return -4;
        size_t n = length < left ? length : left; // fewer at the end, as a stream whose peer ended
        if (n && buffer)
            std::memcpy(buffer, fData + fPos, n);
        fPos += n;
        return static_cast<int>(n);
    }
    int readAll(void* buffer, unsigned long length) override
    {
        int r = read(buffer, length);
        return r >= 0 && static_cast<unsigned long>(r) != length ? -1 : r;
    }
    int write(const void*, unsigned long length) override { return static_cast<int>(length); }

private:
    const uint8_t* fData;
    size_t fSize;
    size_t fPos = 0;
    bool fFailAtEnd;
};

// The reply the port keeps after a handshake into mode, read as the device reads it.
inline void NrFuzzCheckQuarionReply(const NrQuarionMsgPort& port, ePortMode mode)
{
    if (mode == kUpdateMode)
        return; // no reply
    const uint32_t length = port.replyPayloadLength();
    if (length == 0 || length > NrQuarionMsgPort::kReplyBufferSize - NrQuarionMsgPort::kReplyHeaderSize)
        __builtin_trap(); // an accepted reply fits the buffer
    if (length == NrQuarionDevice::kInfoRecordSize) {
        const unsigned char* record = port.replyBuffer() + NrQuarionMsgPort::kReplyHeaderSize;
        uint32_t version, sha;
        std::memcpy(&version, record + 16, 4);
        std::memcpy(&sha, record + 20, 4);
        if (NrQuarionDevice::formatFirmwareVersion(version, sha).getLength() == 0)
            __builtin_trap();
    }
}

// True when the handshake, the mode change asked for and the version
// exchange all succeeded.
inline bool NrFuzzQuarionReplies(const uint8_t* data, size_t size)
{
    if (size == 0)
        return false;
    static const ePortMode kModes[] = {kEditorMode, kLibrarianMode, kDeviceInfoMode, kQuarionNotificationMode,
                                       kUpdateMode};
    const unsigned kCount = sizeof(kModes) / sizeof(kModes[0]);
    const ePortMode mode = kModes[(data[0] & 0x07) % kCount];
    const unsigned change = (data[0] >> 3) & 0x0F;
    NrFuzzScriptedQuarionPort port(mode, data + 1, size - 1, (data[0] & 0x80) != 0);
    bool taken = port.handshake(mode) == 0;
    if (taken)
        NrFuzzCheckQuarionReply(port, mode);
    if (taken && change >= 1 && change <= kCount) {
        const ePortMode next = kModes[change - 1];
        taken = port.changeMode(next) == 0;
        if (taken)
            NrFuzzCheckQuarionReply(port, next);
    }
    // The version exchange on what remains.
    return NrQuarionDevice::versionExchange(&port) == 0 && taken;
}
