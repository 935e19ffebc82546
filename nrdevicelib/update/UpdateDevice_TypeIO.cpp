/*
 * Turns protocol values and records into bytes and back, using one function for both directions so
 * that the field order is the same in each. Records are broken down field by field until ReadAs or
 * WriteAs converts between the host's size and the negotiated one. The first negative code stops a
 * record and is passed up unchanged, which leaves a decoded record partly filled. Results that are
 * not negative mean success, but not how much was moved, since some streams do not count.
 */
#include "UpdateDevice_TypeIO.h"

#include <cstring>

// Narrowing copies the first bytes of a value, which are its low ones only in this byte order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the protocol's values are copied in host order, which must be little-endian");

namespace NrUUE {

namespace {

// The length is cut to an unsigned int here, so larger transfers have to be refused earlier, as
// the element buffer's encoder does.
int streamRead(IOStream* s, void* buffer, unsigned long length)
{
    return s->ops->read(s, buffer, static_cast<unsigned int>(length));
}

int streamWrite(IOStream* s, const void* buffer, unsigned long length)
{
    return s->ops->write(s, buffer, static_cast<unsigned int>(length));
}

// Whole values in a transfer result; a short transfer counts 0 for its value.
int wholeValues(int moved, unsigned long width)
{
    // Seven bytes moved at a width of 4 count as one value. The width must not be 0; ReadAs and
    // WriteAs return before that can happen.
    return moved > 0 ? static_cast<int>(static_cast<unsigned long>(moved) / width) : 0;
}

// A stream that counts its bytes and moved some, but fewer than asked for.
// (A stream that does not count returns 0 for a whole transfer.)
bool shortRead(int moved, unsigned long asked)
{
    // 3 of 4 bytes is short; 0 and negative results are not, and the caller handles failures by
    // their sign.
    return moved > 0 && static_cast<unsigned long>(moved) < asked;
}

// Looks for a set byte beyond the wire width. At width 1, 0x00FF fits and 0x0100 does not. When
// the wire is as wide as the host or wider, the loop does not run and the value fits.
bool fitsWidth(const unsigned char* value, unsigned long hostSize, unsigned long wireWidth)
{
    for (unsigned long i = wireWidth; i < hostSize; ++i)
        if (value[i] != 0)
            return false;
    return true;
}

} // namespace

int UpdateDevice_TypeIO::ReadAs(IOStream* s, void* dst, unsigned long hostSize,
                                unsigned long wireWidth, unsigned long count)
{
    if (count == 0 || wireWidth == 0)
        return 0;
    unsigned char* out = static_cast<unsigned char*>(dst);
    // Equal sizes need no conversion, so all values move in one call straight into the
    // destination.
    if (hostSize == wireWidth) {
        int r = streamRead(s, out, count * wireWidth);
        if (shortRead(r, count * wireWidth))
            return kShortReply;
        return r < 0 ? r : wholeValues(r, wireWidth);
    }
    int total = 0;
    for (unsigned long i = 0; i < count; ++i) {
        unsigned char wire[8] = {};
        // Tested before the read, so an unsupported width consumes nothing.
        if (wireWidth > sizeof(wire))
            return kValueTooWide;
        int r = streamRead(s, wire, wireWidth);
        if (r < 0)
            return r;
        if (shortRead(r, wireWidth))
            return kShortReply;
        unsigned char* value = out + i * hostSize;
        // Clears the high bytes a narrower wire value does not reach: the bytes 34 12 become
        // 0x1234 in a four-byte value. From a wider one, only the low bytes are kept.
        std::memset(value, 0, hostSize);
        std::memcpy(value, wire, wireWidth < hostSize ? wireWidth : hostSize);
        // Stays 0 on a stream that does not count, so callers test for a negative result and not
        // for the number of values.
        total += wholeValues(r, wireWidth);
    }
    return total;
}

int UpdateDevice_TypeIO::WriteAs(IOStream* s, const void* src, unsigned long hostSize,
                                 unsigned long wireWidth, unsigned long count)
{
    if (count == 0 || wireWidth == 0)
        return 0;
    const unsigned char* in = static_cast<const unsigned char*>(src);
    // Values of equal size cannot be too wide, so the check below is not needed here.
    if (hostSize == wireWidth) {
        int r = streamWrite(s, in, count * wireWidth);
        return r < 0 ? r : wholeValues(r, wireWidth);
    }
    // Refuse before anything of these values reaches the stream.
    for (unsigned long i = 0; i < count; ++i)
        if (!fitsWidth(in + i * hostSize, hostSize, wireWidth))
            return kValueTooWide;
    int total = 0;
    for (unsigned long i = 0; i < count; ++i) {
        // Starts as zeros, which pads a value narrower than the wire: a bool of 1 at width 4 goes
        // out as 01 00 00 00.
        unsigned char wire[8] = {};
        if (wireWidth > sizeof(wire))
            return kValueTooWide;
        std::memcpy(wire, in + i * hostSize, wireWidth < hostSize ? wireWidth : hostSize);
        int r = streamWrite(s, wire, wireWidth);
        if (r < 0)
            return r;
        total += wholeValues(r, wireWidth);
    }
    return total;
}

int UpdateDevice_TypeIO::moveValue(IOStream* s, bool write, void* value, unsigned long hostSize,
                                   unsigned long wireWidth)
{
    return write ? WriteAs(s, value, hostSize, wireWidth, 1)
                 : ReadAs(s, value, hostSize, wireWidth, 1);
}

int UpdateDevice_TypeIO::Serialize(IOStream* s, bool write, bool* value)
{
    // A bool is one host byte: only 0 or 1 is ever stored in it.
    unsigned char byte = *value ? 1 : 0;
    int r = moveValue(s, write, &byte, 1, fInfo.valueWidth);
    // The caller's bool changes only after a successful read. Its old value is looked at above
    // even when decoding, so it has to be initialised.
    if (!write && r >= 0)
        *value = byte != 0;
    return r;
}

int UpdateDevice_TypeIO::Serialize(IOStream* s, bool write, unsigned int* value)
{
    return moveValue(s, write, value, sizeof(unsigned int), fInfo.valueWidth);
}

int UpdateDevice_TypeIO::Serialize(IOStream* s, bool write, UpdateCommand* value)
{
    // Goes through an unsigned int because the enum's own size need not match what moveValue is
    // told.
    unsigned int v = *value;
    int r = moveValue(s, write, &v, sizeof(v), fInfo.valueWidth);
    if (!write && r >= 0)
        *value = static_cast<UpdateCommand>(v);
    return r;
}

int UpdateDevice_TypeIO::Serialize(IOStream* s, bool write, DeviceResult* value)
{
    // Results keep their full size whatever widths were negotiated, so no bit of the device's code
    // is lost.
    return moveValue(s, write, value, sizeof(DeviceResult), sizeof(DeviceResult));
}

int UpdateDevice_TypeIO::SerializeSize(IOStream* s, bool write, unsigned int* value)
{
    return moveValue(s, write, value, sizeof(unsigned int), fInfo.sizeWidth);
}

int UpdateDevice_TypeIO::serializeChecksum(IOStream* s, bool write, unsigned int* value)
{
    if (!write)
        return SerializeSize(s, false, value);
    // Works on a copy, so the caller keeps the full checksum. At a size width of 2, 0x12345 goes
    // out as 0x2345; uncut, WriteAs would refuse it as too wide.
    unsigned int cut = *value;
    // At the full width the shift would be by 32 bits, which is undefined for a 32-bit value.
    if (fInfo.sizeWidth < sizeof(cut))
        cut &= (1u << (8 * fInfo.sizeWidth)) - 1u;
    return SerializeSize(s, true, &cut);
}

int UpdateDevice_TypeIO::Serialize(IOStream* s, bool write, Any* value)
{
    // The two parts use different widths: the type has the value width, the value the size width.
    int r;
    if ((r = Serialize(s, write, &value->type)) < 0)
        return r;
    return SerializeSize(s, write, &value->value);
}

int UpdateDevice_TypeIO::Serialize(IOStream* s, bool write, Optional<unsigned int>* value)
{
    int r;
    if ((r = Serialize(s, write, &value->present)) < 0)
        return r;
    // When decoding, this tests the flag just read. An absent value takes no bytes on the wire,
    // and value->value keeps what it held.
    if (value->present)
        return Serialize(s, write, &value->value);
    return 0;
}

int UpdateDevice_TypeIO::Serialize(IOStream* s, bool write, ElemBuffer* value)
{
    int r;
    if (!write) {
        // No reply the host reads carries element data.
        value->data = nullptr;
        return SerializeSize(s, false, &value->count);
    }
    // Elements past the cap are not sent, so callers have to split their data beforehand, as the
    // engine does with its chunks.
    unsigned int count = value->count < kMaxElemCount ? value->count : kMaxElemCount;
    // Multiplied in 64 bits, so that a large element size cannot wrap round and pass the limit
    // below.
    unsigned long long bytes = static_cast<unsigned long long>(count) * value->elementSize;
    if (bytes > 0xFFFFFFFFull || (bytes != 0 && value->data == nullptr))
        return kValueTooWide;
    // The count goes out in the size width: at width 1 a buffer of 256 elements is refused here.
    // The element size is not sent.
    if ((r = SerializeSize(s, true, &count)) < 0)
        return r;
    if (bytes == 0)
        return 0;
    r = streamWrite(s, value->data, static_cast<unsigned long>(bytes));
    return r < 0 ? r : 0;
}

int UpdateDevice_TypeIO::Serialize(IOStream* s, bool write, ProtocolInfo* value)
{
    // One byte per field in this order, independent of fInfo, since this record is what tells the
    // host the widths.
    unsigned int* fields[4] = {&value->version, &value->widthA, &value->sizeWidth,
                               &value->valueWidth};
    for (unsigned int* field : fields) {
        unsigned char byte = static_cast<unsigned char>(*field & 0xFF);
        int r = write ? streamWrite(s, &byte, 1) : streamRead(s, &byte, 1);
        if (r < 0)
            return r;
        if (!write)
            *field = byte;
    }
    return 0;
}

int UpdateDevice_TypeIO::Serialize(IOStream* s, bool write, DevInfo* value)
{
    int r;
    if ((r = Serialize(s, write, &value->imageCount)) < 0)
        return r;
    if ((r = Serialize(s, write, &value->capabilities)) < 0)
        return r;
    return Serialize(s, write, &value->properties);
}

int UpdateDevice_TypeIO::Serialize(IOStream* s, bool write, ImageInfo* value)
{
    int r;
    // The fields follow in the device's order; moving one line shifts the meaning of every field
    // after it.
    if ((r = Serialize(s, write, &value->status)) < 0)
        return r;
    // The version travels as four bytes whatever the widths.
    if ((r = moveValue(s, write, &value->version, 4, 4)) < 0)
        return r;
    if ((r = Serialize(s, write, &value->type)) < 0)
        return r;
    if ((r = Serialize(s, write, &value->wordSize)) < 0)
        return r;
    if ((r = Serialize(s, write, &value->first)) < 0)
        return r;
    if ((r = Serialize(s, write, &value->restricted)) < 0)
        return r;
    return Serialize(s, write, &value->metadata);
}

int UpdateDevice_TypeIO::Serialize(IOStream* s, bool write, UpdateParameters* value)
{
    int r;
    if ((r = Serialize(s, write, &value->imageId)) < 0)
        return r;
    // Flags, word count and handshake values are not cut like checksums. With a size width of 2,
    // an image of 70000 words is refused in the trial run and reported as kUUE_NotSupported.
    if ((r = SerializeSize(s, write, &value->flags)) < 0)
        return r;
    if ((r = SerializeSize(s, write, &value->wordCount)) < 0)
        return r;
    if ((r = SerializeSize(s, write, &value->handshake1)) < 0)
        return r;
    if ((r = SerializeSize(s, write, &value->handshake2)) < 0)
        return r;
    if ((r = Serialize(s, write, &value->elements)) < 0)
        return r;
    return Serialize(s, write, &value->parameters);
}

int UpdateDevice_TypeIO::Serialize(IOStream* s, bool write, UpdateConstraints* value)
{
    int r;
    if ((r = SerializeSize(s, write, &value->maxChunkSize)) < 0)
        return r;
    return Serialize(s, write, &value->constraints);
}

int UpdateDevice_TypeIO::Serialize(IOStream* s, bool write, ChunkHeader* value)
{
    int r;
    // wordCount is not written here; it travels as the count of the element buffer that follows
    // the header.
    if ((r = SerializeSize(s, write, &value->index)) < 0)
        return r;
    if ((r = serializeChecksum(s, write, &value->sum)) < 0)
        return r;
    return serializeChecksum(s, write, &value->fletcher);
}

int UpdateDevice_TypeIO::Serialize(IOStream* s, bool write, UpdateChunk* value)
{
    int r;
    if ((r = Serialize(s, write, &value->header)) < 0)
        return r;
    if (write) {
        // The header's count decides how many words are sent and replaces whatever words.count
        // held. Setting it again in the second encoding run changes nothing.
        value->words.count = value->header.wordCount;
        return Serialize(s, true, &value->words);
    }
    if ((r = Serialize(s, false, &value->words)) < 0)
        return r;
    value->header.wordCount = value->words.count;
    return 0;
}

} // namespace NrUUE
