// The Quarion mode port's handshake reply and the unit's version reply, from
// a port whose unit answers with the fuzzer's bytes. The first byte chooses
// the mode and how the port behaves at the end of the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "NrFuzzQuiet.h"
#include "NrQuarionDevice.h"
#include "NrQuarionMsgPort.h"

namespace {

class ScriptedPort : public NrQuarionMsgPort {
public:
    ScriptedPort(ePortMode mode, const uint8_t* data, size_t size, bool failAtEnd)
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

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    NrFuzzQuietTraces(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const ePortMode kModes[] = {kEditorMode, kLibrarianMode, kDeviceInfoMode, kQuarionNotificationMode,
                                       kUpdateMode};
    const ePortMode mode = kModes[(data[0] & 0x7F) % (sizeof(kModes) / sizeof(kModes[0]))];
    ScriptedPort port(mode, data + 1, size - 1, (data[0] & 0x80) != 0);
    if (port.handshake(mode) == 0 && mode != kUpdateMode) {
        const uint32_t length = port.replyPayloadLength();
        if (length == 0 || length > NrQuarionMsgPort::kReplyBufferSize - NrQuarionMsgPort::kReplyHeaderSize)
            __builtin_trap(); // an accepted reply fits the buffer
        if (length == NrQuarionDevice::kInfoRecordSize) {
            // The information record, read as the device reads it.
            const unsigned char* record = port.replyBuffer() + NrQuarionMsgPort::kReplyHeaderSize;
            uint32_t version, sha;
            std::memcpy(&version, record + 16, 4);
            std::memcpy(&sha, record + 20, 4);
            NrQuarionDevice::formatFirmwareVersion(version, sha);
        }
    }
    // The version exchange on what remains.
    NrQuarionDevice::versionExchange(&port);
    return 0;
}
