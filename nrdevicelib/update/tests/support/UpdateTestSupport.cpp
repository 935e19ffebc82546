/*
 * Gives the update tests a scripted peer, archive bytes to read and a way to make two starts
 * overlap. The stream's callbacks find their object through a wrapper around the IOStream and
 * share its read position and counters. The archive builders work from the inside out, since a
 * chunk's length stands before its data and must be known first. The race helper borrows the
 * engine thread's prepare hook and removes it again before returning.
 */
#include "UpdateTestSupport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "NrEngineThread.h"

const IOStreamOperations ScriptedStream::kOps = {ScriptedStream::opRead, ScriptedStream::opWrite,
                                                 ScriptedStream::opSeek, ScriptedStream::opFlush};

// The wrapper keeps this object's address and the callbacks cast the IOStream back to it, so base
// must stay the first member and the object must stay where it was built.
ScriptedStream::ScriptedStream(Bytes reply, bool countResults)
    : fStream{{&kOps}, this}, fReply(std::move(reply)), fCount(countResults)
{
}

int ScriptedStream::opRead(IOStream* s, void* buffer, unsigned int length)
{
    ScriptedStream* self = reinterpret_cast<Wrapped*>(s)->self;
    // The read position does not pass the reply's end, so the subtraction cannot wrap. With 2
    // bytes left, a read of 4 fails and consumes nothing; after endShort it delivers the 2, and
    // the next read delivers 0.
    if (self->fReply.size() - self->fReadPos < length) {
        if (!self->fEndShort)
            return -1;
        length = static_cast<unsigned int>(self->fReply.size() - self->fReadPos);
    }
    // An empty reply may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (length)
        std::memcpy(buffer, self->fReply.data() + self->fReadPos, length);
    self->fReadPos += length;
    return self->fCount ? static_cast<int>(length) : 0;
}

int ScriptedStream::opWrite(IOStream* s, const void* buffer, unsigned int length)
{
    ScriptedStream* self = reinterpret_cast<Wrapped*>(s)->self;
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    self->fWritten.insert(self->fWritten.end(), p, p + length);
    ++self->fWrites;
    return self->fCount ? static_cast<int>(length) : 0;
}

int ScriptedStream::opSeek(IOStream*, int, int)
{
    return -3;
}

int ScriptedStream::opFlush(IOStream* s, bool)
{
    ++reinterpret_cast<Wrapped*>(s)->self->fFlushes;
    return 0;
}

void putBE32(Bytes& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

void putFourCC(Bytes& out, const char* id)
{
    out.insert(out.end(), id, id + 4);
}

// The length covers the data only, not the 8 bytes before it, and no padding follows an odd
// length: 3 data bytes make a chunk of 11.
void putChunk(Bytes& out, const char* id, const Bytes& data)
{
    putFourCC(out, id);
    putBE32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

Bytes buildFlashArchive(const FlashArchiveLayout& layout)
{
    Bytes body;
    putFourCC(body, "NrFF");
    Bytes head;
    const uint32_t words[13] = {0x11, 0x22, layout.productId, layout.compression,
                                layout.imageSize ? layout.imageSize : static_cast<uint32_t>(layout.data.size()),
                                0, 0, 0, 0, 0x99, 0, 0, 0};
    for (uint32_t w : words)
        putBE32(head, w);
    // The 13 words fill the default 52 bytes exactly. A smaller headSize cuts the end off, so 48
    // loses the last word, and a larger one adds zeros.
    head.resize(layout.headSize, 0);
    putChunk(body, "HEAD", head);
    for (const auto& d : layout.descriptors) {
        Bytes rec;
        for (uint32_t w : d)
            putBE32(rec, w);
        putChunk(body, "dinf", rec);
    }
    if (layout.withData)
        putChunk(body, "data", layout.data);
    Bytes out;
    putChunk(out, "FORM", body);
    return out;
}

static void putWord(Bytes& out, uint32_t v, uint32_t wordSize)
{
    // The test comes before the decrement, so the unsigned index ends at 0 without wrapping. Bytes
    // above the fourth are written as zero, since shifting a 32-bit value that far is undefined:
    // 0x1234 in 2 bytes is 12 34, in 6 bytes 00 00 00 00 12 34.
    for (uint32_t i = wordSize; i-- > 0;)
        out.push_back(static_cast<unsigned char>(i < 4 ? v >> (8 * i) : 0));
}

Bytes buildImageArchive(const std::vector<IaNode>& nodes, uint32_t version)
{
    Bytes out;
    putFourCC(out, "NrIA");
    putBE32(out, version);
    putBE32(out, static_cast<uint32_t>(nodes.size()));
    for (const IaNode& node : nodes) {
        putBE32(out, node.valueA);
        putBE32(out, node.valueB);
        putBE32(out, static_cast<uint32_t>(node.images.size()));
        for (const IaImage& img : node.images) {
            for (uint32_t v : {img.identifier, img.version, img.extra, img.wordSize,
                               static_cast<uint32_t>(img.words.size()), img.handshake1, img.handshake2})
                putBE32(out, v);
            // Flags and map exist from version 2 on; for version 1 they are left out even if the
            // image has them set.
            if (version >= 2) {
                putBE32(out, img.flags);
                putBE32(out, static_cast<uint32_t>(img.map.size()));
                for (const auto& kv : img.map) {
                    putBE32(out, kv.first);
                    putBE32(out, kv.second);
                }
            }
            for (uint32_t w : img.words)
                putWord(out, w, img.wordSize);
        }
    }
    return out;
}

// 0x1234 with a word size of 2 becomes 34 12; a word size above 4 adds zeros after the value.
Bytes littleEndianWords(const std::vector<uint32_t>& words, uint32_t wordSize)
{
    Bytes out;
    for (uint32_t w : words)
        for (uint32_t i = 0; i < wordSize; ++i)
            out.push_back(static_cast<unsigned char>(i < 4 ? w >> (8 * i) : 0));
    return out;
}

RacedStarts raceTwoStarts(const std::function<int()>& first, const std::function<int()>& second)
{
    RacedStarts out;
    std::mutex lock;
    std::condition_variable changed;
    bool secondDone = false;
    std::thread other;
    std::atomic<bool> once{true};
    NrEngineThread::setPrepareHookForTesting([&] {
        // Only the first call gets past this. The second start may reach the same hook on its own
        // thread, and must not launch another thread or wait for itself.
        if (!once.exchange(false))
            return;
        other = std::thread([&] {
            const int r = second();
            // Result and flag change under the lock the waiting hook holds while it tests them, so
            // the notification cannot slip in between its test and its sleep.
            std::lock_guard<std::mutex> hold(lock);
            out.second = r;
            secondDone = true;
            changed.notify_all();
        });
        // Bounded only so that a start that waits for this one fails the
        // test instead of hanging it.
        std::unique_lock<std::mutex> hold(lock);
        out.secondReturnedMeanwhile = changed.wait_for(hold, std::chrono::seconds(10), [&] { return secondDone; });
    });
    out.first = first();
    // The hook refers to locals of this function, so it must be gone before they are.
    NrEngineThread::setPrepareHookForTesting(nullptr);
    // If first never reached the prepare step there is no thread to join, second has not run and
    // its result stays 1.
    if (other.joinable())
        other.join();
    return out;
}
