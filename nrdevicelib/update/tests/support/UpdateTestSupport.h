#pragma once

// Helpers of the update tests: a scripted IOStream and byte builders for
// flash archives and image archives, written byte by byte so that the
// readers are checked against the formats, not against themselves.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "IOStream.h"

using Bytes = std::vector<unsigned char>;

// Records every write and serves reads from a canned reply; a read past the
// reply fails with -1. With countResults false, successes return 0.
class ScriptedStream {
public:
    explicit ScriptedStream(Bytes reply = {}, bool countResults = true);
    IOStream* stream() { return &fStream.base; }
    const Bytes& written() const { return fWritten; }
    size_t unread() const { return fReply.size() - fReadPos; }
    unsigned int writes() const { return fWrites; }
    unsigned int flushes() const { return fFlushes; }
    // From now on a read past the reply returns the bytes that remain, as a
    // stream port does once its peer has ended the stream.
    void endShort() { fEndShort = true; }

private:
    struct Wrapped {
        IOStream base;
        ScriptedStream* self;
    };
    static int opRead(IOStream* s, void* buffer, unsigned int length);
    static int opWrite(IOStream* s, const void* buffer, unsigned int length);
    static int opSeek(IOStream*, int, int);
    static int opFlush(IOStream* s, bool);
    static const IOStreamOperations kOps;

    Wrapped fStream;
    Bytes fReply;
    size_t fReadPos = 0;
    Bytes fWritten;
    unsigned int fWrites = 0;
    unsigned int fFlushes = 0;
    bool fCount;
    bool fEndShort = false;
};

// Big-endian building blocks.
void putBE32(Bytes& out, uint32_t v);
void putFourCC(Bytes& out, const char* id);
void putChunk(Bytes& out, const char* id, const Bytes& data);

struct FlashArchiveLayout {
    uint32_t productId = 0xABCD;
    uint32_t compression = 0;
    uint32_t imageSize = 0; // 0: the data's size
    std::vector<std::vector<uint32_t>> descriptors; // {type, version, offset, length}
    bool withData = true;
    Bytes data;
    uint32_t headSize = 52;
};
Bytes buildFlashArchive(const FlashArchiveLayout& layout);

struct IaImage {
    uint32_t identifier = 0, version = 0, extra = 0, wordSize = 2;
    uint32_t handshake1 = 0, handshake2 = 0, flags = 0;
    std::vector<std::pair<uint32_t, uint32_t>> map;
    std::vector<uint32_t> words; // host values, written big-endian in wordSize bytes
};
struct IaNode {
    uint32_t valueA = 0, valueB = 0;
    std::vector<IaImage> images;
};
Bytes buildImageArchive(const std::vector<IaNode>& nodes, uint32_t version = 2);

// The words of an image as the device stores them (little-endian).
Bytes littleEndianWords(const std::vector<uint32_t>& words, uint32_t wordSize);

// Two starts of one engine racing: first runs, and while its start is being
// taken (inside the engine thread's prepare step) second runs on another
// thread. The results of both, and whether second had returned before
// first's prepare went on (a start that waited for the other would not).
struct RacedStarts {
    int first = 1;
    int second = 1;
    bool secondReturnedMeanwhile = false;
};
RacedStarts raceTwoStarts(const std::function<int()>& first, const std::function<int()>& second);
