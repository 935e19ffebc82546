/*
 * Carries out each update command as one exchange on a byte stream: a four-byte header and the
 * arguments go out, then the reply is decoded into the caller's objects. The command methods
 * supply a command number and two callables, one to encode and one to decode; exchange runs them
 * in order and turns stream codes into UUEResult values. QueryUpdateProtocolInfo has to succeed
 * first, since it stores in fInfo the widths that later values are sent and read with. The
 * timeouts are emptied on entering update mode and filled by the handshake.
 */
#include "UpdateDevice.h"

#include "UpdateDevice_TypeIO.h"

namespace NrUUE {

// Returns string literals, so the pointer stays valid and must not be freed. A code without a case
// of its own gets the general text at the end.
const char* UUEResultText(int32_t code)
{
    switch (code) {
    case kUUE_Success:
        return "Success";
    case kUUE_SuccessUnknownImages:
        return "Success, the archive holds images the device does not have";
    case kUUE_NoSession:
        return "No update session";
    case kUUE_NotSupported:
        return "Protocol version or widths not supported";
    case kUUE_DeviceFailed:
        return "The device reported a failure";
    case kUUE_StreamFailed:
        return "Stream failure";
    case kUUE_Cancelled:
        return "Update cancelled";
    case kUUE_NoStreamOps:
        return "Stream without operations";
    default:
        return "Update failed";
    }
}

namespace {

// Accepts and drops everything: the arguments of a request are encoded onto
// it first, so that a value too wide for the device is refused before any
// byte of the request is sent.
int discardRead(IOStream*, void*, unsigned int) { return -1; }
// Reports the whole length as moved, so the encoder goes on to the next value as it would on a
// real stream.
int discardWrite(IOStream*, const void*, unsigned int length) { return static_cast<int>(length); }
int discardSeek(IOStream*, int, int) { return -1; }
int discardFlush(IOStream*, bool) { return 0; }
const IOStreamOperations kDiscardOps = {discardRead, discardWrite, discardSeek, discardFlush};

// For commands that consist of the header alone: 0 passes both encoding checks in exchange.
int noArgs(UpdateDevice_TypeIO&, IOStream*) { return 0; }

// A reply of known length, read from the stream in one call (one request on
// a stream of control requests) and then decoded from memory. Reads count
// their bytes, so a reply that came short is seen as such.
class WholeReply {
public:
    // Must run before the first read from stream(), which otherwise finds no bytes. The caller has
    // to know the reply's length, since the source is asked just once.
    int fill(IOStream* s, unsigned int length)
    {
        // Refused before the read, so an oversized length takes nothing from the stream.
        if (length > sizeof(fBytes))
            return -1;
        int r = s->ops->read(s, fBytes, length);
        if (r < 0)
            return r;
        // A stream that does not count returns 0 for the whole length.
        fLength = r > 0 && static_cast<unsigned int>(r) < length ? static_cast<unsigned int>(r) : length;
        return 0;
    }
    IOStream* stream() { return &fRecord.stream; }

private:
    static int readOp(IOStream* s, void* buffer, unsigned int length)
    {
        // The cast holds because stream is the first member of Record and shares its address; self
        // then leads back to the buffer.
        WholeReply* self = reinterpret_cast<Record*>(s)->self;
        unsigned int left = self->fLength - self->fPosition;
        // At most the bytes left are handed out. With 5 bytes held and 4 already taken, a request
        // for 4 returns 1, which the decoder reports as kShortReply.
        unsigned int n = length < left ? length : left;
        for (unsigned int i = 0; i < n; ++i)
            static_cast<unsigned char*>(buffer)[i] = self->fBytes[self->fPosition + i];
        self->fPosition += n;
        return static_cast<int>(n);
    }
    static int writeOp(IOStream*, const void*, unsigned int) { return -1; }
    static int seekOp(IOStream*, int, int) { return -1; }
    static int flushOp(IOStream*, bool) { return 0; }
    static constexpr IOStreamOperations kOps = {readOp, writeOp, seekOp, flushOp};

    struct Record {
        IOStream stream;
        WholeReply* self;
    };
    // self points at this very object, so a copied WholeReply would still read from the first one.
    // Use it in place.
    Record fRecord{{&kOps}, this};
    unsigned char fBytes[16] = {};
    unsigned int fLength = 0;
    unsigned int fPosition = 0;
};

} // namespace

// writeArgs is called twice and must produce the same bytes both times, so it may not consume or
// change its arguments in a way that alters the second run.
template <typename WriteArgs, typename ReadReply>
UUEResult UpdateDevice::exchange(UpdateCommand cmd, WriteArgs writeArgs, ReadReply readReply)
{
    // The encoder keeps its own copy of the widths, so a change of fInfo takes effect with the
    // next command.
    UpdateDevice_TypeIO io(fInfo);
    if (fStream == nullptr || fStream->ops == nullptr)
        return UUEResult(kUUE_NoStreamOps);

    IOStream discard{&kDiscardOps};
    // With a value width of 1, an argument of 300 needs two bytes: the encoder returns
    // kValueTooWide here and the device sees no part of the request.
    if (writeArgs(io, &discard) < 0)
        return UUEResult(kUUE_NotSupported);

    // The command travels in one byte, so only its low 8 bits reach the device.
    const unsigned char header[4] = {0xAA, 0x00, 0x00, static_cast<unsigned char>(cmd)};
    if (fStream->ops->write(fStream, header, sizeof(header)) < 0)
        return UUEResult(kUUE_StreamFailed);
    // The widths passed the trial run, so a failure here is put down to the stream. The header is
    // already out by then.
    if (writeArgs(io, fStream) < 0)
        return UUEResult(kUUE_StreamFailed);
    // Has to come before the reply is read: a stream that buffers could still hold the request
    // while the host waits for its answer.
    if (fStream->ops->flush(fStream, false) < 0)
        return UUEResult(kUUE_StreamFailed);
    // Both special codes share kUUE_StreamFailed with plain failures and differ only in their
    // message, so they are tested before the general negative case.
    int read = readReply(io, fStream);
    if (read == UpdateDevice_TypeIO::kShortReply)
        return UUEResult(kUUE_StreamFailed, "The device's reply ended short");
    if (read == UpdateDevice_TypeIO::kReplyTooLarge)
        return UUEResult(kUUE_StreamFailed, "The device's reply is larger than the host accepts");
    if (read < 0)
        return UUEResult(kUUE_StreamFailed);
    return UUEResult(kUUE_Success);
}

UUEResult UpdateDevice::QueryUpdateProtocolInfo(ProtocolInfo& info)
{
    // Decoded into a local, so a failed transfer leaves info as it was.
    ProtocolInfo read;
    UUEResult r = exchange(kQueryUpdateProtocolInfo, noArgs,
                           [&](UpdateDevice_TypeIO& io, IOStream* s) { return io.Serialize(s, false, &read); });
    if (r.failed())
        return r;
    // Handed out before the widths are judged, so the caller sees what the device offered even
    // when the result is kUUE_NotSupported.
    info = read;
    // A width of 0 would move no bytes, and the host's values are unsigned ints, which have no
    // room for more than 4.
    auto valid = [](unsigned int w) { return w >= 1 && w <= 4; };
    if (!valid(read.widthA) || !valid(read.sizeWidth) || !valid(read.valueWidth))
        return UUEResult(kUUE_NotSupported);
    // Reached with usable widths only; after a refused answer the earlier ones stay in force.
    fInfo = read;
    return UUEResult(kUUE_Success);
}

// The interface is this object itself, whatever version is asked for, so it lives as long as the
// device and is not the caller's to delete.
IDevUpdateInterface_V1* UpdateDevice::GetUpdateInterface(unsigned int)
{
    return this;
}

UUEResult UpdateDevice::DescribeResult(DeviceResult&, std::string& text)
{
    text = "unknown DeviceResult";
    return UUEResult(kUUE_Success);
}

UUEResult UpdateDevice::EnterUpdateMode(DeviceResult& result)
{
    // Timeouts belong to the handshake that set them. They are dropped before the command is sent,
    // so the defaults apply again even if it fails.
    fTimeouts.clear();
    return exchange(kEnterUpdateMode, noArgs,
                    [&](UpdateDevice_TypeIO& io, IOStream* s) { return io.Serialize(s, false, &result); });
}

UUEResult UpdateDevice::QueryDeviceInfo(DevInfo& info)
{
    return exchange(kQueryDeviceInfo, noArgs,
                    [&](UpdateDevice_TypeIO& io, IOStream* s) { return io.Serialize(s, false, &info); });
}

UUEResult UpdateDevice::QueryImageInfo(unsigned int& index, ImageInfo& info)
{
    return exchange(
        kQueryImageInfo, [&](UpdateDevice_TypeIO& io, IOStream* s) { return io.Serialize(s, true, &index); },
        [&](UpdateDevice_TypeIO& io, IOStream* s) { return io.Serialize(s, false, &info); });
}

UUEResult UpdateDevice::UpdateHandshake(UpdateParameters& params, UpdateConstraints& constraints)
{
    // The decoder can return stream codes only, so the device's answer leaves it through this
    // captured variable and is looked at once the exchange has succeeded.
    int32_t verdict = kUUE_Success;
    UUEResult r = exchange(
        kUpdateHandshake, [&](UpdateDevice_TypeIO& io, IOStream* s) { return io.Serialize(s, true, &params); },
        [&](UpdateDevice_TypeIO& io, IOStream* s) {
            // The first value selects what follows: 1 brings the constraints, 0 a DeviceResult,
            // and anything else ends the decoding as kUUE_Failed.
            unsigned int answer = 0;
            int rr = io.Serialize(s, false, &answer);
            if (rr < 0)
                return rr;
            if (answer == 1)
                return io.Serialize(s, false, &constraints);
            if (answer == 0) {
                // Read although its value is not passed on: left in the stream, its bytes would be
                // taken for the start of the next reply.
                DeviceResult declined = kDeviceResultUnset;
                verdict = kUUE_Cancelled;
                return io.Serialize(s, false, &declined);
            }
            verdict = kUUE_Failed;
            return 0;
        });
    if (r.failed())
        return r;
    if (verdict != kUUE_Success)
        return UUEResult(verdict);

    // Maps constraint ids to the commands they time. If id 2 arrives with type 1 and value 8000,
    // GetTimeoutForCmd(kWriteUpdateChunk) returns 8000; an id that is absent or of another type
    // leaves its command's timeout as it was.
    static const struct {
        ConstraintID id;
        UpdateCommand command;
    } kTimeoutConstraints[] = {{1, kBeginUpdate}, {2, kWriteUpdateChunk}, {3, kEndUpdate}};
    for (const auto& t : kTimeoutConstraints) {
        auto it = constraints.constraints.find(t.id);
        if (it != constraints.constraints.end() && it->second.type == 1)
            fTimeouts[t.command] = it->second.value;
    }
    return UUEResult(kUUE_Success);
}

UUEResult UpdateDevice::BeginUpdate(DeviceResult& result)
{
    return exchange(kBeginUpdate, noArgs,
                    [&](UpdateDevice_TypeIO& io, IOStream* s) { return io.Serialize(s, false, &result); });
}

UUEResult UpdateDevice::WriteUpdateChunk(UpdateChunk& chunk, DeviceResult& result,
                                         unsigned int& nextChunkWords)
{
    return exchange(
        kWriteUpdateChunk, [&](UpdateDevice_TypeIO& io, IOStream* s) { return io.Serialize(s, true, &chunk); },
        [&](UpdateDevice_TypeIO& io, IOStream* s) {
            // The reply of every chunk has one length: it is read at once.
            WholeReply reply;
            // The result has a fixed size and the word count the negotiated one, so the length has
            // to be worked out from fInfo.
            int rr = reply.fill(s, static_cast<unsigned int>(sizeof(DeviceResult) + fInfo.valueWidth));
            if (rr < 0)
                return rr;
            // Both values come out of the same buffer in wire order, the result first.
            if ((rr = io.Serialize(reply.stream(), false, &result)) < 0)
                return rr;
            return io.Serialize(reply.stream(), false, &nextChunkWords);
        });
}

UUEResult UpdateDevice::AbortUpdate(DeviceResult& result)
{
    return exchange(kAbortUpdate, noArgs,
                    [&](UpdateDevice_TypeIO& io, IOStream* s) { return io.Serialize(s, false, &result); });
}

UUEResult UpdateDevice::EndUpdate(DeviceResult& result)
{
    return exchange(kEndUpdate, noArgs,
                    [&](UpdateDevice_TypeIO& io, IOStream* s) { return io.Serialize(s, false, &result); });
}

UUEResult UpdateDevice::ExitUpdateMode(Optional<unsigned int> request, DeviceResult& result,
                                       Optional<unsigned int>& answer)
{
    return exchange(
        kExitUpdateMode, [&](UpdateDevice_TypeIO& io, IOStream* s) { return io.Serialize(s, true, &request); },
        [&](UpdateDevice_TypeIO& io, IOStream* s) {
            int rr = io.Serialize(s, false, &result);
            if (rr < 0)
                return rr;
            return io.Serialize(s, false, &answer);
        });
}

UUEResult UpdateDevice::Seek(unsigned int position, DeviceResult& result)
{
    return exchange(
        kSeek, [&](UpdateDevice_TypeIO& io, IOStream* s) { return io.Serialize(s, true, &position); },
        [&](UpdateDevice_TypeIO& io, IOStream* s) { return io.Serialize(s, false, &result); });
}

UUEResult UpdateDevice::ReadChunk(unsigned int first, unsigned int second, UpdateChunk& chunk)
{
    return exchange(
        kReadChunk,
        [&](UpdateDevice_TypeIO& io, IOStream* s) {
            // The order of the two values is part of the request's layout.
            int rr = io.Serialize(s, true, &first);
            if (rr < 0)
                return rr;
            return io.Serialize(s, true, &second);
        },
        [&](UpdateDevice_TypeIO& io, IOStream* s) { return io.Serialize(s, false, &chunk); });
}

unsigned int UpdateDevice::GetTimeoutForCmd(UpdateCommand command) const
{
    // UpdateHandshake adds entries for begin, write and end only, so other commands get the
    // default.
    auto it = fTimeouts.find(command);
    return it == fTimeouts.end() ? kDefaultTimeoutMs : it->second;
}

} // namespace NrUUE
