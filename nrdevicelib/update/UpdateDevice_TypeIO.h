#pragma once

// Encoding of the update protocol's values and records onto an IOStream, in
// the widths of the connection's ProtocolInfo. A fresh one is made for every
// command.

#include "IOStream.h"
#include "UpdateProtocolTypes.h"

namespace NrUUE {

class UpdateDevice_TypeIO {
public:
    // A value does not fit the width the device chose. Nothing of that value
    // has been written; the command layer refuses the request before sending.
    static constexpr int kValueTooWide = -2000;
    // A reply ended before the values asked for (a stream that counts its
    // bytes returned fewer): what was read is not a value.
    static constexpr int kShortReply = -2001;
    // A reply announces more dictionary entries than the host takes.
    static constexpr int kReplyTooLarge = -2002;
    static constexpr unsigned int kMaxDictCount = 0xFFFF;
    static constexpr unsigned int kMaxElemCount = 0xFFFF;

    explicit UpdateDevice_TypeIO(const ProtocolInfo& info) : fInfo(info) {}

    const ProtocolInfo& info() const { return fInfo; }

    // write true encodes *value onto the stream, false decodes it from there.
    // Negative: the stream's failure (or kValueTooWide); otherwise not negative.
    int Serialize(IOStream* s, bool write, bool* value);
    int Serialize(IOStream* s, bool write, unsigned int* value);
    int Serialize(IOStream* s, bool write, UpdateCommand* value);
    int Serialize(IOStream* s, bool write, DeviceResult* value);
    int Serialize(IOStream* s, bool write, Any* value);
    int Serialize(IOStream* s, bool write, Optional<unsigned int>* value);
    int Serialize(IOStream* s, bool write, ElemBuffer* value);
    int Serialize(IOStream* s, bool write, ProtocolInfo* value);
    int Serialize(IOStream* s, bool write, DevInfo* value);
    int Serialize(IOStream* s, bool write, ImageInfo* value);
    int Serialize(IOStream* s, bool write, UpdateParameters* value);
    int Serialize(IOStream* s, bool write, UpdateConstraints* value);
    int Serialize(IOStream* s, bool write, ChunkHeader* value);
    int Serialize(IOStream* s, bool write, UpdateChunk* value);

    template <typename K, typename T>
    int Serialize(IOStream* s, bool write, Dict<K, T>* dict);

    // A size, count or chunk value: the size width.
    int SerializeSize(IOStream* s, bool write, unsigned int* value);

    // count values of hostSize bytes in memory and wireWidth bytes on the
    // wire; the result is a negative code or the number of whole values moved.
    static int ReadAs(IOStream* s, void* dst, unsigned long hostSize, unsigned long wireWidth,
                      unsigned long count);
    static int WriteAs(IOStream* s, const void* src, unsigned long hostSize,
                       unsigned long wireWidth, unsigned long count);

private:
    int moveValue(IOStream* s, bool write, void* value, unsigned long hostSize,
                  unsigned long wireWidth);
    // Checksums are defined modulo the size width, so they are cut on purpose.
    int serializeChecksum(IOStream* s, bool write, unsigned int* value);

    ProtocolInfo fInfo;
};

template <typename K, typename T>
int UpdateDevice_TypeIO::Serialize(IOStream* s, bool write, Dict<K, T>* dict)
{
    int r;
    if (write) {
        if (dict->size() > 0xFFFFFFFFu)
            return kValueTooWide;
        unsigned int count = static_cast<unsigned int>(dict->size());
        if ((r = SerializeSize(s, true, &count)) < 0)
            return r;
        for (const auto& entry : *dict) {
            K key = entry.first;
            T value = entry.second;
            if ((r = Serialize(s, true, &key)) < 0)
                return r;
            if ((r = Serialize(s, true, &value)) < 0)
                return r;
        }
        return 0;
    }
    dict->clear();
    unsigned int count = 0;
    if ((r = SerializeSize(s, false, &count)) < 0)
        return r;
    // Refused rather than lowered: the entries past the cap would be read
    // as the fields that follow.
    if (count > kMaxDictCount)
        return kReplyTooLarge;
    for (unsigned int i = 0; i < count; ++i) {
        K key{};
        T value{};
        if ((r = Serialize(s, false, &key)) < 0)
            return r;
        if ((r = Serialize(s, false, &value)) < 0)
            return r;
        (*dict)[key] = value;
    }
    return 0;
}

} // namespace NrUUE
