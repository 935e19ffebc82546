/*
 * Carries bytes between two stream ends through two in-memory channels, one for each direction.
 * The static operations turn an IOStream back into its End and call read or write on the owner,
 * which move bytes under the single mutex. Writes wake the readers waiting on that channel, and
 * close wakes those of both.
 */
#include "SimMemoryStream.h"

#include <chrono>
#include <cstring>

const IOStreamOperations SimMemoryStream::kOps = {SimMemoryStream::opRead, SimMemoryStream::opWrite,
                                                  SimMemoryStream::opSeek, SimMemoryStream::opFlush};

// The ends are wired crosswise: what one writes is what the other reads. They hold pointers to
// this object's own members, so it must stay at one address.
SimMemoryStream::SimMemoryStream(unsigned int readTimeoutMs, bool countResults)
    : fTimeoutMs(readTimeoutMs), fCountResults(countResults),
      fHost{{&kOps}, this, &fToHost, &fToDevice}, fDevice{{&kOps}, this, &fToDevice, &fToHost}
{
}

SimMemoryStream::~SimMemoryStream()
{
    close();
}

void SimMemoryStream::close()
{
    std::lock_guard<std::mutex> lock(fMutex);
    fClosed = true;
    fToDevice.ready.notify_all();
    fToHost.ready.notify_all();
}

uint64_t SimMemoryStream::bytesToDevice() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fToDevice.total;
}

uint64_t SimMemoryStream::bytesToHost() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fToHost.total;
}

int SimMemoryStream::opRead(IOStream* s, void* buffer, unsigned int length)
{
    // Valid only while stream is the first member of End, a standard-layout struct.
    End* end = reinterpret_cast<End*>(s);
    return end->owner->read(*end, buffer, length);
}

int SimMemoryStream::opWrite(IOStream* s, const void* buffer, unsigned int length)
{
    End* end = reinterpret_cast<End*>(s);
    return end->owner->write(*end, buffer, length);
}

int SimMemoryStream::opSeek(IOStream*, int, int)
{
    return -3;
}

int SimMemoryStream::opFlush(IOStream*, bool)
{
    // Nothing to push out: write has already placed the bytes in the channel.
    return 0;
}

// Delivers the full length or nothing: a timeout leaves bytes already queued for a later read.
// After close, a read still succeeds if enough bytes are waiting.
int SimMemoryStream::read(End& end, void* buffer, unsigned int length)
{
    std::unique_lock<std::mutex> lock(fMutex);
    Channel& in = *end.in;
    auto enough = [&] { return fClosed || in.bytes.size() - in.readPos >= length; };
    if (fTimeoutMs == kWaitForever) {
        in.ready.wait(lock, enough);
    } else if (!in.ready.wait_for(lock, std::chrono::milliseconds(fTimeoutMs), enough)) {
        return kTimedOut;
    }
    // Reached with too few bytes only when the wait ended because of close.
    if (in.bytes.size() - in.readPos < length)
        return kClosed;
    if (length)
        std::memcpy(buffer, in.bytes.data() + in.readPos, length);
    in.readPos += length;
    if (in.readPos == in.bytes.size()) {
        in.bytes.clear();
        in.readPos = 0;
    } else if (in.readPos > (1u << 20) && in.readPos * 2 > in.bytes.size()) {
        // Used bytes are dropped only once they pass 1 MiB and outweigh the unread ones, so each
        // move copies less than it frees. With 1.5 of 2 MiB read, 0.5 MiB is moved.
        in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<long>(in.readPos));
        in.readPos = 0;
    }
    return fCountResults ? static_cast<int>(length) : 0;
}

int SimMemoryStream::write(End& end, const void* buffer, unsigned int length)
{
    std::lock_guard<std::mutex> lock(fMutex);
    if (fClosed)
        return kClosed;
    Channel& out = *end.out;
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    out.bytes.insert(out.bytes.end(), p, p + length);
    // A running total that reads do not lower.
    out.total += length;
    out.ready.notify_all();
    return fCountResults ? static_cast<int>(length) : 0;
}
