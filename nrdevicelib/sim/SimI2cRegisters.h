#pragma once

// A plain I2C chip for tests of the buses: it records what was written to
// it and answers reads with bytes set by the test, or refuses with a NAK.

#include <atomic>
#include <mutex>
#include <vector>

#include "SimCyBridge.h"

class SimI2cRecorder : public SimI2cTarget {
public:
    bool i2cWrite(const uint8_t* data, size_t length, bool) override
    {
        std::lock_guard<std::mutex> hold(fLock);
        if (fNakWrites.load())
            return false;
        fWrites.emplace_back(data, data + length);
        return true;
    }
    bool i2cRead(uint8_t* data, size_t length) override
    {
        std::lock_guard<std::mutex> hold(fLock);
        if (fNakReads.load())
            return false;
        for (size_t i = 0; i < length; ++i)
            data[i] = i < fReply.size() ? fReply[i] : 0;
        ++fReads;
        return true;
    }
    void setReply(const std::vector<uint8_t>& reply)
    {
        std::lock_guard<std::mutex> hold(fLock);
        fReply = reply;
    }
    void setNak(bool writes, bool reads)
    {
        fNakWrites.store(writes);
        fNakReads.store(reads);
    }
    std::vector<std::vector<uint8_t>> writes()
    {
        std::lock_guard<std::mutex> hold(fLock);
        return fWrites;
    }
    unsigned reads()
    {
        std::lock_guard<std::mutex> hold(fLock);
        return fReads;
    }

private:
    std::mutex fLock;
    std::vector<std::vector<uint8_t>> fWrites; // guarded by fLock
    std::vector<uint8_t> fReply;               // guarded by fLock
    unsigned fReads = 0;                       // guarded by fLock
    std::atomic<bool> fNakWrites{false};
    std::atomic<bool> fNakReads{false};
};
