#pragma once

// A connected pair of in-memory IOStreams (host end, device end) with
// blocking reads, for running the update protocol against a simulated device.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "IOStream.h"

class SimMemoryStream {
public:
    static constexpr unsigned int kWaitForever = 0xFFFFFFFFu;
    static constexpr int kClosed = -1;
    static constexpr int kTimedOut = -2;

    // readTimeoutMs bounds every read of either end. With countResults false
    // a successful read or write returns 0, as the control-request stream does.
    explicit SimMemoryStream(unsigned int readTimeoutMs = kWaitForever, bool countResults = true);
    ~SimMemoryStream();
    SimMemoryStream(const SimMemoryStream&) = delete;
    SimMemoryStream& operator=(const SimMemoryStream&) = delete;

    IOStream* hostEnd() { return &fHost.stream; }
    IOStream* deviceEnd() { return &fDevice.stream; }

    // Ends both directions: blocked and later reads and writes fail.
    void close();

    uint64_t bytesToDevice() const;
    uint64_t bytesToHost() const;

private:
    struct Channel {
        std::vector<unsigned char> bytes;
        size_t readPos = 0;
        uint64_t total = 0;
        std::condition_variable ready;
    };
    struct End {
        IOStream stream; // first member: the operations find the End from it
        SimMemoryStream* owner;
        Channel* in;
        Channel* out;
    };

    static int opRead(IOStream* s, void* buffer, unsigned int length);
    static int opWrite(IOStream* s, const void* buffer, unsigned int length);
    static int opSeek(IOStream* s, int offset, int origin);
    static int opFlush(IOStream* s, bool wait);
    static const IOStreamOperations kOps;

    int read(End& end, void* buffer, unsigned int length);
    int write(End& end, const void* buffer, unsigned int length);

    const unsigned int fTimeoutMs;
    const bool fCountResults;
    mutable std::mutex fMutex;
    bool fClosed = false;
    Channel fToDevice;
    Channel fToHost;
    End fHost;
    End fDevice;
};
