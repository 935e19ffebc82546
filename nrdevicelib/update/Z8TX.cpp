/*
 * Carries I2C transfers to chips behind a controller by sending it lettered frames over the
 * bridge. initialize must supply the bridge first, since frame refuses everything without one. A
 * transfer selects its target when the address differs from the one last selected, sends the
 * payload, waits until the controller stops reading busy, and then fetches the data with a
 * trailing count that must match. Connect checks for presence and selects 0x80, so later transfers
 * to that address skip the selection.
 */
#include "Z8TX.h"

#include <cstring>

#include "CYPRESS_BRIDGE.h"
#include "NrThreadPool.h"

namespace {
constexpr unsigned kPresenceTries = 10;
constexpr unsigned char kPresent = 0xFE;
constexpr unsigned char kBusy = 0x01;
constexpr unsigned char kError = 0x02;
constexpr unsigned char kWriteNotTaken = 0x80;
} // namespace

Z8TX::Z8TX() : fBridge(nullptr), fIdentifier(0), fTunnel(0), fCurrent(0)
{
}

int Z8TX::initialize(CYPRESS_BRIDGE* bridge, unsigned char identifier, unsigned char tunnelAddress)
{
    fBridge = bridge;
    fIdentifier = identifier;
    fTunnel = tunnelAddress;
    // Forgets the selected target, so the next transfer to a nonzero address runs Setup_I2C again.
    fCurrent = 0;
    return 0;
}

bool Z8TX::frame(const unsigned char* bytes, unsigned length, unsigned char* reply, unsigned readCount)
{
    // The tunnel address takes one byte of the frame and both counts are passed on as single
    // bytes, so length may be at most 254.
    if (!fBridge || length + 1 > 255 || readCount > 255)
        return false;
    unsigned char out[256];
    out[0] = fTunnel;
    std::memcpy(out + 1, bytes, length);
    return fBridge->I2C_Engine(out, reply, static_cast<unsigned char>(length + 1),
                               static_cast<unsigned char>(readCount), false);
}

bool Z8TX::pollStatus(unsigned char& status)
{
    const unsigned char d = 'd';
    for (unsigned i = 0; i < fTimes.statusPolls; ++i) {
        if (!frame(&d, 1, &status, 1))
            return false;
        if (!(status & kBusy))
            return true;
        NrThreadPool::sleep(fTimes.statusPauseMs);
    }
    // Running out of polls still returns true, with kBusy left in status; callers therefore test
    // that bit themselves.
    return true;
}

unsigned char Z8TX::Setup_I2C(unsigned char target)
{
    const unsigned char select[] = {'b', 0x03, 0x00, 0x02, target};
    unsigned char reply[2] = {};
    if (!frame(select, sizeof(select), reply, 2) || reply[0] != 'b' || reply[1] != 0x03)
        return 0;
    const unsigned char e[] = {'e', 0x03};
    const unsigned char f[] = {'f', 0x02};
    const unsigned char i[] = {'i', 0x01};
    const unsigned char k[] = {'k'};
    if (!frame(e, 2, nullptr, 0) || !frame(f, 2, nullptr, 0) || !frame(i, 2, nullptr, 0) || !frame(k, 1, nullptr, 0))
        return 0;
    unsigned char status = 0;
    if (!pollStatus(status) || (status & (kBusy | kError)))
        return 0;
    const unsigned char g[] = {'g', 0x00};
    if (!frame(g, 2, nullptr, 0))
        return 0;
    const unsigned char c = 'c';
    unsigned char back[2] = {};
    if (!frame(&c, 1, back, 2) || back[0] != target)
        return 0;
    // Recorded only once the controller has echoed the address back.
    fCurrent = target;
    return back[1];
}

bool Z8TX::I2C_Engine(const unsigned char* bytes, unsigned char* reply, unsigned char writeCount,
                      unsigned char readCount)
{
    // Counts that the frame's bytes cannot carry are refused before any traffic.
    if (!bytes || writeCount < 1 || writeCount > kMaxWriteCount || readCount > kMaxReadCount
        || (readCount && !reply))
        return false;
    if (bytes[0] != fCurrent && Setup_I2C(bytes[0]) == 0)
        return false;
    // The address byte stays out of the frame because the selection has already fixed it. With
    // writeCount 5, out[1] is 6 (two header bytes and four payload bytes), out[2] is 4, and 'k'
    // lands at index 8 of a 9-byte frame.
    unsigned char out[kMaxWriteCount + 5];
    out[0] = 'b';
    out[1] = static_cast<unsigned char>(writeCount + 1);
    out[2] = static_cast<unsigned char>(writeCount - 1);
    out[3] = readCount;
    std::memcpy(out + 4, bytes + 1, writeCount - 1u);
    out[4 + writeCount - 1] = 'k';
    if (!frame(out, writeCount + 4u, nullptr, 0))
        return false;
    NrThreadPool::sleep(fTimes.settleMs);
    unsigned char status = 0;
    if (!pollStatus(status) || (status & (kBusy | kError)))
        return false;
    if (readCount == 0)
        return !(status & kWriteNotTaken);
    const unsigned char c = 'c';
    // The count covers payload written plus bytes read, modulo 256: writeCount 5 and readCount 4
    // give 8, while 59 and 254 give 312, kept as 56. A mismatch repeats only the read, not the
    // transfer.
    const unsigned char expected = static_cast<unsigned char>(writeCount - 1 + readCount);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!frame(&c, 1, reply, readCount + 1u))
            return false;
        if (reply[readCount] == expected)
            return true;
    }
    return false;
}

bool Z8TX::Connect(DEVICE_STRUCT* device)
{
    const unsigned char presence = '`';
    bool present = false;
    for (unsigned i = 0; i < kPresenceTries && !present; ++i) {
        unsigned char answer = 0;
        if (!frame(&presence, 1, &answer, 1))
            return false;
        present = answer == kPresent;
    }
    if (!present)
        return false;
    unsigned char status = 0;
    // Only busy is refused here; the error bit is tolerated, unlike in Setup_I2C.
    if (!pollStatus(status) || (status & kBusy))
        return false;
    const unsigned char g[] = {'g', 0x00};
    if (!frame(g, 2, nullptr, 0))
        return false;
    unsigned char identity = Setup_I2C(0x80);
    if (identity == 0)
        return false;
    if (device)
        device->appVersion[0] = identity;
    return true;
}
