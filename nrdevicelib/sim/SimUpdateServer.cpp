/*
 * Plays the device end of a numbered request and reply protocol over an IOStream, taking firmware
 * images in chunks. serve reads a 4-byte header, handle reads the rest of the request and collects
 * the reply in Wire, and serve then sends it. An update runs through command 5 (handshake), 6
 * (begin), 7 (chunks) and 9 (end), with 8 dropping it; fPending and fWriting hold the stage
 * reached. fMutex guards the state shared between the serving thread and the accessors, and is not
 * held during stream reads or writes. Settings in fConfig inject refusals, odd answers and early
 * stops.
 */
#include "SimUpdateServer.h"

#include <algorithm>
#include <utility>

#include "SimImageVersion.h"

// Little-endian numbers in the device's widths, read and written byte by byte.
// A reply is collected and written in one go.
class SimUpdateServer::Wire {
public:
    Wire(IOStream* stream, unsigned int sizeWidth, unsigned int valueWidth)
        : fStream(stream), fS(sizeWidth), fV(valueWidth)
    {
    }

    // Once a read or write has failed this stays false and later reads do nothing, so a handler
    // can read several numbers and check once.
    bool ok() const { return fOk; }

    bool bytes(void* buffer, size_t length)
    {
        unsigned char* p = static_cast<unsigned char*>(buffer);
        while (fOk && length > 0) {
            unsigned int piece = static_cast<unsigned int>(std::min<size_t>(length, 1u << 20));
            // A result of zero or more counts as the whole piece read; the stream has to fill it
            // or report a failure.
            if (fStream->ops->read(fStream, p, piece) < 0)
                fOk = false;
            p += piece;
            length -= piece;
        }
        return fOk;
    }

    // Drains unwanted bytes so that the next request header is read from the right place.
    void skip(uint64_t length)
    {
        unsigned char scratch[4096];
        while (fOk && length > 0) {
            size_t piece = static_cast<size_t>(std::min<uint64_t>(length, sizeof(scratch)));
            bytes(scratch, piece);
            length -= piece;
        }
    }

    // Width is at most 4. A failed read gives 0, which looks like a real zero until ok() is
    // checked. With width 2, the bytes 34 12 (hex) give 0x1234.
    uint32_t number(unsigned int width)
    {
        unsigned char b[4] = {};
        if (!bytes(b, width))
            return 0;
        uint32_t v = 0;
        for (unsigned int i = 0; i < width; ++i)
            v |= static_cast<uint32_t>(b[i]) << (8 * i);
        return v;
    }
    uint32_t size() { return number(fS); }
    uint32_t value() { return number(fV); }

    // Higher bytes that do not fit the width are dropped: 0x12345 in 2 bytes goes out as 0x2345.
    void put(uint32_t v, unsigned int width)
    {
        for (unsigned int i = 0; i < width; ++i)
            fReply.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
    }
    void putSize(uint32_t v) { put(v, fS); }
    void putValue(uint32_t v) { put(v, fV); }
    void putResult(int32_t r) { put(static_cast<uint32_t>(r), 4); }
    void putByte(uint8_t b) { fReply.push_back(b); }

    // The collected reply is cleared even after a failure, so nothing of it leaks into the next
    // one.
    bool send()
    {
        if (fOk && !fReply.empty() &&
            fStream->ops->write(fStream, fReply.data(), static_cast<unsigned int>(fReply.size())) < 0)
            fOk = false;
        fReply.clear();
        return fOk;
    }

    unsigned int sizeWidth() const { return fS; }

private:
    IOStream* fStream;
    unsigned int fS, fV;
    bool fOk = true;
    std::vector<unsigned char> fReply;
};

SimUpdateServer::SimUpdateServer(const SimUpdateConfig& config) : fConfig(config) {}

SimUpdateServer::~SimUpdateServer()
{
    join();
}

// The returned index is the image number the host uses in commands 4 and 5.
size_t SimUpdateServer::addImage(const SimUpdateImage& image)
{
    std::lock_guard<std::mutex> lock(fMutex);
    fImages.push_back(image);
    return fImages.size() - 1;
}

// The stream must outlive the thread. Call join before starting again, as assigning to a running
// std::thread ends the program.
void SimUpdateServer::start(IOStream* stream)
{
    fThread = std::thread([this, stream] { serve(stream); });
}

// Blocks until serve returns, so a thread waiting in a read needs its stream to deliver or fail
// first. The destructor waits in the same way.
void SimUpdateServer::join()
{
    if (fThread.joinable())
        fThread.join();
}

void SimUpdateServer::error(const std::string& text)
{
    std::lock_guard<std::mutex> lock(fMutex);
    fErrors.push_back(text);
}

double SimUpdateServer::dataPhaseSeconds() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    // Gives 0 before an update has ended, and also while a newer update has begun sending chunks
    // after the last end.
    if (fUpdateEnd <= fFirstChunk)
        return 0;
    return std::chrono::duration<double>(fUpdateEnd - fFirstChunk).count();
}

long SimUpdateServer::serve(IOStream* stream, bool endAfterExit)
{
    Wire wire(stream, fConfig.sizeWidth, fConfig.valueWidth);
    long answered = 0;
    for (;;) {
        unsigned char header[4];
        if (!wire.bytes(header, sizeof(header)))
            return answered;
        if (header[0] != 0xAA || header[1] != 0 || header[2] != 0 || header[3] < 1 || header[3] > 12) {
            error("malformed request header");
            return answered;
        }
        {
            std::lock_guard<std::mutex> lock(fMutex);
            // Recorded ahead of the stop check, so a command left unanswered still shows in
            // commands(). With stopAfterCommands at 3, the fourth header is read and the
            // connection ends there.
            fCommands.push_back(header[3]);
        }
        if (fConfig.stopAfterCommands >= 0 && answered >= fConfig.stopAfterCommands)
            return answered;
        // A false from handle ends the service without sending what was collected so far.
        if (!handle(wire, header[3]) || !wire.send())
            return answered;
        ++answered;
        if (endAfterExit && header[3] == 10)
            return answered;
    }
}

bool SimUpdateServer::handle(Wire& wire, unsigned int command)
{
    const SimUpdateConfig& c = fConfig;
    // Swaps in the configured failure for the chosen command; otherwise the normal result passes
    // through.
    auto verdict = [&](int32_t ok) { return c.failCommand == command ? c.failResult : ok; };

    switch (command) {
    case 1: {
        std::lock_guard<std::mutex> lock(fMutex);
        // The first badProtocolAnswers replies carry 0 in place of widthA; with 2, the third reply
        // is the first proper one.
        bool bad = fProtocolAnswers++ < c.badProtocolAnswers;
        wire.putByte(c.version);
        wire.putByte(bad ? 0 : c.widthA);
        // The announced widths may differ from those Wire really uses, which lets a host meet a
        // device whose answer does not match its behaviour.
        wire.putByte(c.announcedSizeWidth ? c.announcedSizeWidth : c.sizeWidth);
        wire.putByte(c.announcedValueWidth ? c.announcedValueWidth : c.valueWidth);
        return true;
    }
    case 2:
    case 11: {
        if (command == 11)
            wire.value();
        if (!wire.ok())
            return false;
        wire.putResult(verdict(0));
        return true;
    }
    case 3: {
        std::lock_guard<std::mutex> lock(fMutex);
        uint32_t count = c.announcedImages >= 0 ? static_cast<uint32_t>(c.announcedImages)
                                                : static_cast<uint32_t>(fImages.size());
        wire.putValue(count);
        // The announced count and the number of entries sent are set separately, so the reply can
        // be made longer or shorter than it claims.
        wire.putSize(c.capabilitiesAnnounced);
        for (uint32_t i = 0; i < c.capabilitiesSent; ++i) {
            wire.putValue(i);
            wire.putValue(1);
        }
        wire.putSize(0);
        return true;
    }
    case 4: {
        uint32_t index = wire.value();
        if (!wire.ok())
            return false;
        // Taken after the request is read, so a slow host does not block the accessors, and kept
        // while img refers into fImages. An index past the end is answered with a default image.
        std::lock_guard<std::mutex> lock(fMutex);
        SimUpdateImage none;
        const SimUpdateImage& img = index < fImages.size() ? fImages[index] : none;
        wire.putValue(img.status);
        wire.put(img.version, 4);
        wire.putValue(img.type);
        wire.putValue(img.wordSize);
        wire.putValue(img.first ? 1 : 0);
        wire.putValue(img.restricted ? 1 : 0);
        wire.putSize(static_cast<uint32_t>(img.metadata.size()));
        for (const auto& m : img.metadata) {
            wire.putValue(m.first);
            wire.putValue(m.second.first);
            wire.putSize(m.second.second);
        }
        return true;
    }
    case 5: {
        SimHandshake h{};
        h.imageId = wire.value();
        h.flags = wire.size();
        h.wordCount = wire.size();
        h.handshake1 = wire.size();
        h.handshake2 = wire.size();
        h.elements = wire.size();
        // Each element is one byte long and its content is ignored.
        wire.skip(h.elements);
        h.parameters = wire.size();
        // Checking ok() stops a huge parameter count from spinning on after the stream has failed.
        for (uint32_t i = 0; i < h.parameters && wire.ok(); ++i) {
            wire.value();
            wire.value();
            wire.size();
        }
        if (!wire.ok())
            return false;
        std::lock_guard<std::mutex> lock(fMutex);
        fHandshakes.push_back(h);
        if (c.oddHandshakeAnswer != 0) {
            wire.putValue(c.oddHandshakeAnswer);
            return true;
        }
        if (c.refuseHandshake || c.failCommand == 5) {
            wire.putValue(0);
            wire.putResult(c.refusalResult);
            return true;
        }
        // The product is taken in 64 bits: 0x40000000 words of 4 bytes would wrap to 0 in 32 bits
        // and seem to fit.
        if (h.imageId >= fImages.size() ||
            static_cast<uint64_t>(h.wordCount) * fImages[h.imageId].wordSize > c.flashCapacity) {
            fErrors.push_back("handshake for an image the device cannot take");
            wire.putValue(0);
            wire.putResult(-2);
            return true;
        }
        // The handshake only reserves the target; chunks are refused until command 6 sets
        // fWriting. A new accepted handshake also abandons an update in progress.
        fPending = true;
        fWriting = false;
        fTarget = h.imageId;
        fTargetWords = h.wordCount;
        wire.putValue(1);
        wire.putSize(c.maxChunkWords);
        const uint32_t timeouts[3] = {c.timeoutBegin, c.timeoutChunk, c.timeoutEnd};
        uint32_t n = 0;
        // Zero timeouts are left out, and the count must match the entries that follow. With only
        // the chunk timeout set to 500, the reply holds the count 1 and then 2, 1, 500.
        for (uint32_t t : timeouts)
            n += t != 0;
        wire.putSize(n);
        for (uint32_t i = 0; i < 3; ++i) {
            if (timeouts[i] == 0)
                continue;
            wire.putValue(i + 1);
            wire.putValue(1);
            wire.putSize(timeouts[i]);
        }
        return true;
    }
    case 6: {
        std::lock_guard<std::mutex> lock(fMutex);
        // Without an accepted handshake the answer is -1, even when another failure is configured.
        int32_t r = fPending ? verdict(0) : -1;
        if (r == 0) {
            // Progress restarts from zero here, so a second begin after the same handshake
            // discards the chunks already taken.
            fWriting = true;
            fNextIndex = 0;
            fReceived.clear();
            fReceivedBytes = 0;
            if (c.keepWords)
                fReceived.reserve(static_cast<size_t>(fTargetWords) * fImages[fTarget].wordSize);
        }
        wire.putResult(r);
        return true;
    }
    case 7: {
        uint32_t wordSize;
        uint64_t room;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            if (!fWriting) {
                // Without an update in progress the word size, and so the
                // length of the request, is unknown.
                fErrors.push_back("chunk outside an update");
                return false;
            }
            if (!fChunkSeen) {
                fChunkSeen = true;
                fFirstChunk = std::chrono::steady_clock::now();
            }
            wordSize = fImages[fTarget].wordSize;
            // What the announced image size still leaves. The lock is released before the chunk is
            // read from the stream.
            room = static_cast<uint64_t>(fTargetWords) * wordSize - fReceivedBytes;
        }
        const uint32_t index = wire.size();
        const uint32_t sum = wire.size();
        const uint32_t fletcher = wire.size();
        const uint32_t count = wire.size();
        const uint64_t bytes = static_cast<uint64_t>(count) * wordSize;
        if (!wire.ok())
            return false;
        int32_t r = 0;
        std::vector<unsigned char> words;
        if (count > c.maxChunkWords || bytes > room) {
            // The payload is read off even though it is refused; otherwise its bytes would be
            // taken for the next header.
            wire.skip(bytes);
            r = -3;
        } else {
            words.resize(static_cast<size_t>(bytes));
            if (!wire.bytes(words.data(), words.size()))
                return false;
            // Words of other sizes carry no checksum (both 0).
            uint32_t s = 0, f = 0;
            const bool summed = wordSize == 1 || wordSize == 2 || wordSize == 4;
            // s is the running sum of the words and f the sum of those running sums: words 1, 2, 3
            // give s = 6 and f = 1 + 3 + 6 = 10.
            for (uint32_t i = 0; summed && i < count; ++i) {
                uint32_t w = 0;
                for (uint32_t b = 0; b < wordSize; ++b)
                    w |= static_cast<uint32_t>(words[i * wordSize + b]) << (8 * b);
                s += w;
                f += s;
            }
            const unsigned int width = wire.sizeWidth();
            // Both sums are compared in the width they travel in, so 2 bytes keep the low 16 bits.
            // Width 4 is split off because shifting a 32-bit number by 32 is undefined.
            const uint32_t mask = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1u;
            if ((s & mask) != sum || (f & mask) != fletcher)
                r = -4;
        }
        std::lock_guard<std::mutex> lock(fMutex);
        // Refused chunks are logged too, so a resent chunk appears twice in the history.
        fChunkWords.push_back(count);
        fChunkIndexes.push_back(index);
        // Size and checksum errors take precedence over order, and the configured failure comes
        // last.
        if (r == 0 && index != fNextIndex)
            r = -6;
        if (r == 0 && c.failCommand == 7 && index == c.failChunk)
            r = c.failResult;
        if (r == -3)
            fErrors.push_back("chunk larger than allowed");
        else if (r == -4)
            fErrors.push_back("chunk checksum mismatch");
        else if (r == -6)
            fErrors.push_back("chunk out of order");
        if (r == 0) {
            if (c.keepWords)
                fReceived.insert(fReceived.end(), words.begin(), words.end());
            // Counted apart from fReceived, which stays empty when keepWords is off. A refused
            // chunk moves neither this nor fNextIndex, so the host can send the same index again.
            fReceivedBytes += words.size();
            ++fNextIndex;
        }
        wire.putResult(r);
        wire.putValue(c.chunkWish);
        return true;
    }
    case 8: {
        std::lock_guard<std::mutex> lock(fMutex);
        // The update is dropped even when a failure is configured as the answer.
        fPending = fWriting = false;
        wire.putResult(verdict(0));
        return true;
    }
    case 9: {
        std::lock_guard<std::mutex> lock(fMutex);
        // Stamped when the end request arrives, whether or not the update then succeeds.
        if (fChunkSeen) {
            fChunkSeen = false;
            fUpdateEnd = std::chrono::steady_clock::now();
        }
        int32_t r = verdict(0);
        // These checks override a configured failure. 100 words of 4 bytes need exactly 400 bytes,
        // and fewer give -8.
        if (!fWriting)
            r = -1;
        else if (fReceivedBytes != static_cast<uint64_t>(fTargetWords) * fImages[fTarget].wordSize)
            r = -8;
        if (r == 0) {
            SimUpdateImage& img = fImages[fTarget];
            // Command 6 clears fReceived before its next use, as a moved-from vector has no
            // promised content. With keepWords off, the image gets empty flash but still counts as
            // updated.
            img.flash = std::move(fReceived);
            img.status = 0;
            ++img.updates;
        } else if (r == -8) {
            fErrors.push_back("update ended before every word arrived");
        }
        // Success or not, the next update needs a new handshake.
        fPending = fWriting = false;
        wire.putResult(r);
        return true;
    }
    case 10: {
        uint32_t present = wire.value();
        // The second value is in the request only if the first is nonzero; reading it regardless
        // would wait for bytes that may not come.
        if (present)
            wire.value();
        if (!wire.ok())
            return false;
        std::lock_guard<std::mutex> lock(fMutex);
        ++fExitCount;
        wire.putResult(verdict(0));
        wire.putValue(0);
        return true;
    }
    case 12: {
        uint32_t first = wire.value();
        wire.value();
        if (!wire.ok())
            return false;
        // The first number comes back in the size width although it arrived in the value width;
        // the second is read just to consume it.
        wire.putSize(first);
        wire.putSize(0);
        wire.putSize(0);
        wire.putSize(0);
        return true;
    }
    default:
        return false;
    }
}

// clear alone keeps the capacity, so shrink_to_fit asks for the memory back. Errors, exit count,
// images and update progress stay as they are.
void SimUpdateServer::forgetHistory()
{
    std::lock_guard<std::mutex> lock(fMutex);
    fCommands.clear();
    fCommands.shrink_to_fit();
    fChunkWords.clear();
    fChunkWords.shrink_to_fit();
    fChunkIndexes.clear();
    fChunkIndexes.shrink_to_fit();
    fHandshakes.clear();
    fHandshakes.shrink_to_fit();
}

std::vector<unsigned int> SimUpdateServer::commands() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fCommands;
}

std::vector<uint32_t> SimUpdateServer::chunkWords() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fChunkWords;
}

std::vector<uint32_t> SimUpdateServer::chunkIndexes() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fChunkIndexes;
}

std::vector<SimHandshake> SimUpdateServer::handshakes() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fHandshakes;
}

std::vector<std::string> SimUpdateServer::errors() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fErrors;
}

// Returns a copy, flash bytes included, so the serving thread can go on changing the original. An
// unknown index gives a default image.
SimUpdateImage SimUpdateServer::image(size_t index) const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return index < fImages.size() ? fImages[index] : SimUpdateImage();
}

// Takes the first image in list order that was updated and whose flash yields a version; images
// not yet updated are passed over, whatever flash they were added with.
bool SimUpdateServer::heldVersion(uint32_t& version) const
{
    std::lock_guard<std::mutex> lock(fMutex);
    for (const SimUpdateImage& img : fImages)
        if (img.updates > 0 && simimage::versionOf(img.flash.data(), img.flash.size(), version))
            return true;
    return false;
}

// Adds up finished updates rather than images, so one image written twice counts as 2.
unsigned int SimUpdateServer::completedUpdates() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    unsigned int n = 0;
    for (const SimUpdateImage& img : fImages)
        n += img.updates;
    return n;
}

unsigned int SimUpdateServer::exitCount() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fExitCount;
}
