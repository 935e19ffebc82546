// The MIDI input parser and the system-exclusive ring on arbitrary bytes:
// the first byte picks the packet size, the rest is the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "NrSystemMidiMsgPort.h"

namespace {

// Set-up calls report success and sends fail, so the port can open and capture with no MIDI system
// behind it; its packets come from the fuzz input.
class NullClient : public NrMidiClient {
public:
    unsigned deviceCount() override { return 1; }
    unsigned sourceCount() override { return 1; }
    unsigned destinationCount() override { return 1; }
    bool sourceNames(unsigned, NrString&, NrString&) override { return false; }
    bool destinationNames(unsigned, NrString&, NrString&) override { return false; }
    int createInputPort(const char*, INrMidiPacketReceiver*) override { return 0; }
    int disposeInputPort() override { return 0; }
    int connectSource(unsigned) override { return 0; }
    int disconnectSource(unsigned) override { return 0; }
    int createOutputPort(const char*) override { return 0; }
    int disposeOutputPort() override { return 0; }
    int sendSysEx(unsigned, const unsigned char*, unsigned, INrMidiSendCompletion*) override { return -1; }
    int sendShort(unsigned, const unsigned char*, unsigned) override { return -1; }
};

// A small ring, so that wrapping and overflow are reached.
class Sink : public INrMidiInputCallback {
public:
    Sink() : ring(97) {}
    int ProcSysexMessage(INrMidiInPort*, const unsigned char* bytes, unsigned count) override
    {
        NrArray<unsigned int> completed;
        // A refused feed resets the ring instead of ending the run, so later packets exercise the
        // ring after a reset too.
        if (!ring.FeedSysExBytes(bytes, count, completed))
            ring.Reset();
        drain();
        return 0;
    }
    int ProcMidiEvent(INrMidiInPort*, const _NrMIDIEvent& event) override
    {
        // An event has to start with a status byte, 0x80 or above, and leave its unused field
        // zero.
        if (event.status < 0x80 || event.unused != 0)
            __builtin_trap();
        return 0;
    }
    void drain()
    {
        unsigned char out[64];
        for (;;) {
            const unsigned n = ring.TakeSysExPacket(out, sizeof(out));
            if (n == 0)
                return;
            // A message handed out is whole: F0, data bytes, F7.
            if (n < 2 || out[0] != 0xF0 || (n <= sizeof(out) && out[n - 1] != 0xF7))
                __builtin_trap();
            // n can exceed the 64 bytes of out, so the check stops at what was copied. The last
            // copied byte is left out: in a message that fits, it is the F7.
            const unsigned copied = n < sizeof(out) ? n : sizeof(out);
            for (unsigned i = 1; i + 1 < copied; ++i)
                if (out[i] >= 0x80)
                    __builtin_trap();
            // The read position has to wrap before it reaches the ring's size.
            if (ring.readPosition() >= ring.size())
                __builtin_trap();
        }
    }
    NrMIDIPacketizer ring;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // Packets are 1 to 16 bytes long: a first byte of 0x23 (35) gives 1 + 3 = 4.
    const unsigned split = 1 + data[0] % 16;
    NullClient client;
    NrMidiPortTimes times;
    times.capturePauseMs = 0;
    NrMIDIInPortLinux port(&client, 0, times);
    Sink sink;
    if (port.Open(&sink) != 0 || port.BeginInputCapture() != 0)
        __builtin_trap();
    for (size_t at = 1; at < size; at += split) {
        // The last packet takes what is left: 9 input bytes with a split of 4 go in as 4, 4 and 1.
        const size_t n = size - at < split ? size - at : split;
        port.ParseIncomingPacket(data + at, static_cast<unsigned>(n));
    }
    // sink is declared after port and so destroyed before it; the port is closed while its
    // callback still exists.
    port.Close();
    return 0;
}
