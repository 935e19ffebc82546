/*
 * Checks the system MIDI port layer by layer, with a simulated service in place of the platform's.
 * Bytes go straight into the input parser first, then into the packetizer's ring, then through a
 * whole port whose packets come from and go to the simulated service. Recorder and Peer keep what
 * arrives at either end under their own locks. Tests that push traffic through the service wait
 * for it to go idle, or for a SysEx message, before they judge the result. The rest covers
 * endpoint names, change notifications and how the Linux layer looks again for a missing
 * sequencer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NrSystemMidiMsgPort.h"
#include "SimMidiService.h"
#include "linux/NrMidiService_Linux.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The parser's output, as the port's callback sees it.
class Recorder : public INrMidiInputCallback {
public:
    // Adds one piece and one 'S' per call, not per message. A message split over packets or by a
    // real-time byte therefore shows up as several entries.
    int ProcSysexMessage(INrMidiInPort*, const unsigned char* bytes, unsigned count) override
    {
        std::lock_guard<std::mutex> hold(lock);
        pieces.emplace_back(bytes, bytes + count);
        order.push_back('S');
        return 0;
    }
    int ProcMidiEvent(INrMidiInPort*, const _NrMIDIEvent& event) override
    {
        std::lock_guard<std::mutex> hold(lock);
        // All four bytes are kept, the unused one too, so expected events end in a 0: a program
        // change reads {0xC2, 0x05, 0, 0}.
        events.push_back({event.status, event.data1, event.data2, event.unused});
        order.push_back('E');
        return 0;
    }
    // Held by the callbacks while they append. The parser tests read the containers without it,
    // because feed() runs the callbacks on the test's own thread and has returned by then.
    std::mutex lock;
    std::vector<Bytes> pieces;
    std::vector<Bytes> events;
    // Shows how pieces and events interleave, which the two separate vectors cannot tell.
    std::string order;
};

// A device's end that records what the host sent.
class Peer : public SimMidiPeer {
public:
    void midiFromHost(const std::vector<unsigned char>& bytes) override
    {
        std::lock_guard<std::mutex> hold(lock);
        // One entry per call, so the number of entries is the number of sends that reached the
        // device.
        received.push_back(bytes);
    }
    // Hands back a copy made under the lock, so a test can go through it while further sends are
    // still being recorded.
    std::vector<Bytes> sent()
    {
        std::lock_guard<std::mutex> hold(lock);
        return received;
    }
    std::mutex lock;
    std::vector<Bytes> received;
};

NrMidiPortTimes quick()
{
    NrMidiPortTimes t;
    t.capturePauseMs = 0;
    // Two seconds leave ample room for a send that does complete; the time-out test puts 20 ms
    // here instead.
    t.sendTimeoutMs = 2000;
    return t;
}

// An input port on a client of the simulated service, capturing, whose
// parser is fed directly.
struct Parser {
    // Members are built in the order they are declared, whatever this list says: service,
    // endpoints, client, port, recorder. The endpoints thus exist before the client and the port
    // are made, and the recorder exists by the time the body passes it to Open().
    Parser() : client(service.createClient("test", nullptr, nullptr)), port(client, 0, quick())
    {
        EXPECT_EQ(0, port.Open(&recorder));
        EXPECT_EQ(0, port.BeginInputCapture());
    }
    // Each inner list is one packet, so a test decides where packet boundaries fall. The parser
    // keeps its state from one packet to the next.
    void feed(std::initializer_list<Bytes> packets)
    {
        for (const Bytes& p : packets)
            port.ParseIncomingPacket(p.data(), static_cast<unsigned>(p.size()));
    }
    SimMidiService service{false};
    int endpoints = service.addEndpoints("DEV", "DEV", nullptr);
    NrMidiClient* client;
    NrMIDIInPortLinux port;
    Recorder recorder;
    ~Parser()
    {
        // The port has to be closed while its client and recorder still exist: the client is
        // deleted next, and the recorder, declared after the port, is destroyed before it.
        port.Close();
        delete client;
    }
};

TEST(NrMidiParser, SysExSplitOverPacketsComesInPiecesThatStartAndEnd)
{
    Parser p;
    p.feed({{0xF0, 0x00, 0x01}, {0x0C, 0x11}, {0x03, 0xF7}});
    // The parser does not join packets: three packets give three pieces, and only the 0xF0 and
    // 0xF7 in them mark where the message starts and ends. Joining is left to the packetizer.
    ASSERT_EQ(3u, p.recorder.pieces.size());
    EXPECT_EQ((Bytes{0xF0, 0x00, 0x01}), p.recorder.pieces[0]);
    EXPECT_EQ((Bytes{0x0C, 0x11}), p.recorder.pieces[1]);
    EXPECT_EQ((Bytes{0x03, 0xF7}), p.recorder.pieces[2]);
}

TEST(NrMidiParser, RunningStatusGivesOneEventPerPair)
{
    Parser p;
    // Status 0x93 takes two data bytes and stays in force over the packet boundary, so 0x42 0x00
    // in the second packet still belongs to it. Status 0xC2 takes one data byte, so 0x05 and 0x06
    // become two events.
    p.feed({{0x93, 0x40, 0x7F, 0x41, 0x10}, {0x42, 0x00}, {0xC2, 0x05, 0x06}});
    ASSERT_EQ(5u, p.recorder.events.size());
    EXPECT_EQ((Bytes{0x93, 0x40, 0x7F, 0}), p.recorder.events[0]);
    EXPECT_EQ((Bytes{0x93, 0x41, 0x10, 0}), p.recorder.events[1]);
    EXPECT_EQ((Bytes{0x93, 0x42, 0x00, 0}), p.recorder.events[2]);
    EXPECT_EQ((Bytes{0xC2, 0x05, 0, 0}), p.recorder.events[3]);
    EXPECT_EQ((Bytes{0xC2, 0x06, 0, 0}), p.recorder.events[4]);
}

TEST(NrMidiParser, RogueDataAndSystemCommonBytesGiveNothing)
{
    Parser p;
    // Three cases: data bytes before any status, a system common status whose data byte must not
    // be taken for running status, and an end byte with no SysEx open.
    p.feed({{0x10, 0x20}, {0xF1, 0x05}, {0xF7}});
    EXPECT_TRUE(p.recorder.events.empty());
    EXPECT_TRUE(p.recorder.pieces.empty());
}

TEST(NrMidiParser, RealTimeByteInsideSysExIsAnEventAndTheMessageGoesOn)
{
    Parser p;
    p.feed({{0xF0, 0x01, 0xF8, 0x02, 0xF7}});
    ASSERT_EQ(1u, p.recorder.events.size());
    EXPECT_EQ((Bytes{0xF8, 0, 0, 0}), p.recorder.events[0]);
    // The real-time byte cuts the message in two: F0 01 is delivered, then the event, then 02 F7.
    // The event does not wait for the message to end.
    EXPECT_EQ("SES", p.recorder.order);
    Bytes joined;
    for (const Bytes& piece : p.recorder.pieces)
        joined.insert(joined.end(), piece.begin(), piece.end());
    EXPECT_EQ((Bytes{0xF0, 0x01, 0x02, 0xF7}), joined);
}

TEST(NrMidiParser, NothingIsDeliveredWhileNotCapturing)
{
    Parser p;
    EXPECT_EQ(0, p.port.StopInputCapture());
    // Both packets hold complete messages that would be delivered during capture, so the silence
    // comes from the stop alone.
    p.feed({{0x90, 0x40, 0x40}, {0xF0, 0x01, 0xF7}});
    EXPECT_TRUE(p.recorder.events.empty());
    EXPECT_TRUE(p.recorder.pieces.empty());
}

// ---- the packetizer

std::vector<unsigned> feed(NrMIDIPacketizer& p, const Bytes& bytes, bool* ok = nullptr)
{
    NrArray<unsigned int> completed;
    // The result is false when the ring has no room for the bytes; completed gets an entry for a
    // message that these bytes finish.
    const bool taken = p.FeedSysExBytes(bytes.data(), static_cast<unsigned>(bytes.size()), completed);
    if (ok)
        *ok = taken;
    std::vector<unsigned> out;
    for (unsigned i = 0; i < completed.count(); ++i)
        out.push_back(completed.get(i));
    return out;
}

Bytes take(NrMIDIPacketizer& p, unsigned capacity = 256, unsigned* length = nullptr)
{
    Bytes out(capacity);
    // The result is the length of the whole message, which can exceed the capacity. A 200-byte
    // message taken with a capacity of 128 sets *length to 200 and returns 128 bytes; with no
    // message waiting the result is 0 and the vector empty.
    const unsigned n = p.TakeSysExPacket(out.data(), capacity);
    if (length)
        *length = n;
    out.resize(n < capacity ? n : capacity);
    return out;
}

TEST(NrMidiPacketizer, SecondStartDropsThePartialMessage)
{
    NrMIDIPacketizer p(64);
    // The second 0xF0 discards F0 01 02, so only F0 03 F7 is completed and a single entry is
    // reported.
    EXPECT_EQ((std::vector<unsigned>{0}), feed(p, {0xF0, 0x01, 0x02, 0xF0, 0x03, 0xF7}));
    EXPECT_EQ((Bytes{0xF0, 0x03, 0xF7}), take(p));
    EXPECT_TRUE(take(p).empty());
}

TEST(NrMidiPacketizer, ChannelStatusDropsTheMessage)
{
    NrMIDIPacketizer p(64);
    feed(p, {0xF0, 0x01, 0x90});
    // These bytes would have finished the message, but 0x90 has already ended it. Without a new
    // 0xF0 they belong to nothing, and the 0xF7 completes nothing.
    feed(p, {0x02, 0xF7});
    EXPECT_TRUE(take(p).empty());
    EXPECT_FALSE(p.hasCompleteMessage());
}

TEST(NrMidiPacketizer, LongMessageIsConsumedWholeAndCopiedToTheBuffer)
{
    NrMIDIPacketizer p(1024);
    Bytes big(200, 0x11);
    big.front() = 0xF0;
    big.back() = 0xF7;
    feed(p, big);
    feed(p, {0xF0, 0x22, 0xF7});
    unsigned n = 0;
    Bytes first = take(p, 128, &n);
    EXPECT_EQ(200u, n);
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 128), first);
    // The 72 bytes that did not fit in the first take are gone: the next take begins at the next
    // message, not in the remainder of the long one.
    EXPECT_EQ((Bytes{0xF0, 0x22, 0xF7}), take(p));
}

TEST(NrMidiPacketizer, PositionsWrapAndUnreadMessagesAreNeverOverwritten)
{
    NrMIDIPacketizer p(16);
    // Read as written: positions wrap many times and stay inside the ring.
    for (int round = 0; round < 20; ++round) {
        // Twenty rounds of 4 bytes put 80 bytes through a 16-byte ring, five times round. The
        // round number stays below 0x80, so it is a valid data byte.
        feed(p, {0xF0, static_cast<unsigned char>(round), 0x05, 0xF7});
        EXPECT_EQ((Bytes{0xF0, static_cast<unsigned char>(round), 0x05, 0xF7}), take(p));
        EXPECT_LT(p.readPosition(), 16u);
    }
    // Unread: the ring fills and the feed fails rather than overwrite.
    bool ok = true;
    feed(p, {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7}, &ok);
    EXPECT_TRUE(ok);
    feed(p, {0xF0, 0x06, 0x07, 0x08, 0x09, 0x0A, 0xF7}, &ok);
    EXPECT_TRUE(ok);
    // Two unread messages of 7 bytes fill 14 of the 16, so these 4 do not fit. The feed reports
    // false and the oldest message must still come out intact.
    feed(p, {0xF0, 0x0B, 0x0C, 0xF7}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ((Bytes{0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7}), take(p));
}

// ---- the port on the simulated service

struct PortFixture : ::testing::Test {
    SimMidiService service;
    Peer peer;
    // Device and endpoint share a name, which the name rule reduces to "TREVO 3" alone, the name
    // makePort() looks for by default.
    int endpoints = service.addEndpoints("TREVO 3", "TREVO 3", &peer);

    // Returns the port neither initialized nor opened, since the tests check the results of those
    // steps themselves.
    std::unique_ptr<NrSystemMidiMsgPort> makePort(const char* in = "TREVO 3", const char* out = "TREVO 3")
    {
        std::unique_ptr<NrSystemMidiMsgPort> port(new NrSystemMidiMsgPort(nullptr, kUpdateMode, in, out));
        port->setTimes(quick());
        return port;
    }
    int readWithin(NrSystemMidiMsgPort& port, Bytes& out, unsigned capacity = 128)
    {
        out.assign(capacity, 0);
        if (!port.waitForSysEx(2000))
            return 0;
        const int n = port.readSyx(out.data(), capacity);
        // Cuts the buffer to what was really read: nothing for a zero or negative result, and
        // never more than the capacity when the message is longer.
        out.resize(n > 0 ? (static_cast<unsigned>(n) < capacity ? static_cast<unsigned>(n) : capacity) : 0);
        return n;
    }
};

TEST_F(PortFixture, FindsEndpointsByNameAndHandsOutReassembledMessagesOnce)
{
    auto port = makePort();
    ASSERT_EQ(0, port->initializeForPlatform());
    ASSERT_EQ(0, port->open());
    // A second open of an open port is told apart from a fresh one by the result 2.
    EXPECT_EQ(2, port->open());
    // One message over three packets, with a real-time byte in the second. The port joins the
    // packets and leaves 0xF8 out, so 6 bytes remain of the 7 sent.
    service.sendPacketsToHost(endpoints, {{0xF0, 0x7E}, {0x01, 0xF8, 0x02}, {0x03, 0xF7}});
    Bytes got;
    EXPECT_EQ(6, readWithin(*port, got));
    EXPECT_EQ((Bytes{0xF0, 0x7E, 0x01, 0x02, 0x03, 0xF7}), got);
    EXPECT_EQ(0, port->readSyx(got.data(), 0));
    EXPECT_EQ(0, port->close());
}

TEST_F(PortFixture, ReopenedPortStartsEmpty)
{
    auto port = makePort();
    ASSERT_EQ(0, port->initializeForPlatform());
    ASSERT_EQ(0, port->open());
    service.sendToHost(endpoints, {0xF0, 0x01, 0xF7});
    // Makes sure the message has reached the port before the close. Otherwise the empty read below
    // could merely mean that it had not arrived yet.
    ASSERT_TRUE(service.waitIdle());
    port->close();
    ASSERT_EQ(0, port->open());
    Bytes buffer(16);
    EXPECT_EQ(0, port->readSyx(buffer.data(), buffer.size()));
}

TEST_F(PortFixture, MissingDestinationIsNotFoundAndOpenRefused)
{
    auto port = makePort("TREVO 3", "SOMETHING ELSE");
    // The source is there, but one missing side is enough to fail. Opening and sending afterwards
    // are refused, each with its own code.
    EXPECT_EQ(-9403, port->initializeForPlatform());
    EXPECT_EQ(-9404, port->open());
    EXPECT_EQ(-9413, port->SendSysEx(reinterpret_cast<const unsigned char*>("\xF0\xF7"), 2));
}

TEST_F(PortFixture, NoMidiDeviceAtAllIsNotFound)
{
    service.removeEndpoints(endpoints);
    auto port = makePort();
    EXPECT_EQ(-9403, port->initializeForPlatform());
}

TEST_F(PortFixture, ServiceThatCannotBeHadIsNotFound)
{
    service.setAvailable(false);
    auto port = makePort();
    // The same code as for a missing endpoint, so a caller cannot tell the two cases apart by it.
    EXPECT_EQ(-9403, port->initializeForPlatform());
}

TEST_F(PortFixture, SendsCopyTheBytesAndShortEventsTheirLength)
{
    auto port = makePort();
    ASSERT_EQ(0, port->initializeForPlatform());
    ASSERT_EQ(0, port->open());
    {
        Bytes frame = {0xF0, 0x00, 0x01, 0x0C, 0x7F, 0xF7};
        EXPECT_EQ(0, port->SendSysEx(frame.data(), static_cast<unsigned>(frame.size())));
        // Overwrites the caller's buffer as soon as the send returns. The peer must still show the
        // original bytes, so the port may not rely on the buffer after that.
        std::fill(frame.begin(), frame.end(), 0);
    }
    // A system common status is refused and never reaches the peer, which is why four entries are
    // expected below and not five.
    EXPECT_EQ(-9408, port->SendEvent(_NrMIDIEvent{0xF6, 0, 0, 0}));
    // A program change has one data byte, so 0x09 is not sent.
    EXPECT_EQ(0, port->SendEvent(_NrMIDIEvent{0xC3, 0x05, 0x09, 0}));
    EXPECT_EQ(0, port->SendEvent(_NrMIDIEvent{0x93, 0x40, 0x7F, 0}));
    EXPECT_EQ(0, port->SendEvent(_NrMIDIEvent{0xF8, 0, 0, 0}));
    ASSERT_TRUE(service.waitIdle());
    auto sent = peer.sent();
    ASSERT_EQ(4u, sent.size());
    EXPECT_EQ((Bytes{0xF0, 0x00, 0x01, 0x0C, 0x7F, 0xF7}), sent[0]);
    EXPECT_EQ((Bytes{0xC3, 0x05}), sent[1]);
    EXPECT_EQ((Bytes{0x93, 0x40, 0x7F}), sent[2]);
    EXPECT_EQ((Bytes{0xF8}), sent[3]);
}

TEST_F(PortFixture, UncompletedSendTimesOutAndBlocksTheNextUntilDone)
{
    NrMidiPortTimes t = quick();
    t.sendTimeoutMs = 20;
    auto port = makePort();
    port->setTimes(t);
    ASSERT_EQ(0, port->initializeForPlatform());
    ASSERT_EQ(0, port->open());
    service.setCompletesSends(false);
    const unsigned char frame[] = {0xF0, 0x01, 0xF7};
    EXPECT_EQ(-9414, port->SendSysEx(frame, 3));
    // The first send gave up waiting after 20 ms but is still not completed, so this one is turned
    // away with a different code.
    EXPECT_EQ(-9400, port->SendSysEx(frame, 3));
}

TEST_F(PortFixture, MessageLargerThanTheRingIsDroppedAndReadingStartsOverCleanly)
{
    auto port = makePort();
    ASSERT_EQ(0, port->initializeForPlatform());
    ASSERT_EQ(0, port->open());
    service.sendToHost(endpoints, {0xF0, 0x05, 0xF7});
    Bytes huge(NrSystemMidiMsgPort::kRingSize + 100, 0x11);
    huge.front() = 0xF0;
    huge.back() = 0xF7;
    service.sendToHost(endpoints, huge, 1000);
    service.sendToHost(endpoints, {0xF0, 0x06, 0xF7});
    ASSERT_TRUE(service.waitIdle());
    Bytes got;
    // The message that overflows the ring takes the unread F0 05 F7 before it along. The first
    // message handed out is the one that came after the overflow.
    EXPECT_EQ(3, readWithin(*port, got));
    EXPECT_EQ((Bytes{0xF0, 0x06, 0xF7}), got);
    EXPECT_EQ(0, port->readSyx(got.data(), 0));
}

TEST_F(PortFixture, ReplyBeforeCaptureStartsIsNotDelivered)
{
    auto port = makePort();
    ASSERT_EQ(0, port->initializeForPlatform());
    // Nothing is connected before open: this message is for no one.
    service.sendToHost(endpoints, {0xF0, 0x01, 0xF7});
    // Without this wait the message could still be on its way when the port opens, and be captured
    // after all.
    ASSERT_TRUE(service.waitIdle());
    ASSERT_EQ(0, port->open());
    Bytes got;
    EXPECT_EQ(0, port->readSyx(got.data(), 0));
}

TEST(NrMidiEndpointNames, FollowTheNameRule)
{
    struct Case {
        const char* device;
        const char* endpoint;
        const char* name;
    } cases[] = {
        {"TREVO 3", "TREVO 3", "TREVO 3"},
        {"TREVO 3", "", "TREVO 3"},
        {"TREVO 3", "Port 1", "TREVO 3:Port 1"},
        {"", "Port 1", "Port 1"},
        {"", "", ""},
    };
    // An endpoint name that is empty or equal to the device's adds nothing; otherwise the two are
    // joined by a colon, and an empty device name leaves no colon behind.
    for (const Case& c : cases)
        EXPECT_STREQ(c.name, NrMidiEndpointName(c.device, c.endpoint).getChars()) << c.device << "|" << c.endpoint;
    std::string longName(200, 'x');
    EXPECT_EQ(126u, NrMidiEndpointName(longName.c_str(), "").getByteLength());
    // Never cut inside a character.
    std::string wide = std::string(125, 'a') + "\xC3\xA9";
    // 125 letters and a two-byte character make 127 bytes. A cut at 126 would split that
    // character, so it is dropped whole and 125 bytes remain.
    EXPECT_EQ(125u, NrMidiEndpointName(wide.c_str(), "").getByteLength());
}

// Client and port names as ALSA gives them for USB MIDI devices (aconnect
// -l, /proc/asound/seq/clients), through the Linux layer's naming and the
// port's match: the endpoint is found by the device's own name.
TEST(NrMidiEndpointNames, AlsaClientAndPortNamesGiveTheDeviceName)
{
    // Longer than the 126-byte limit, which applies to each part and not to the joined name: with
    // "Control" as the port the result is 126 letters plus ":Control", 134 bytes.
    const std::string longClient(130, 'N');
    const std::string longPort(130, 'p');
    // A port name is reduced only if it is the client's name followed by " MIDI " and a number.
    // "TREVO 3 MIDI" lacks the number, "1a" is not one, and "TREVO" is only the beginning of the
    // name before " MIDI 1", so these stay as they are.
    struct Case {
        std::string client;
        std::string port;
        std::string name;
    } cases[] = {
        {"TREVO 3", "TREVO 3 MIDI 1", "TREVO 3"},
        {"TREVO 3", "TREVO 3 MIDI 2", "TREVO 3"},
        {"QUARION CONTROL", "QUARION CONTROL MIDI 1", "QUARION CONTROL"},
        {"TREVO 3", "TREVO 3", "TREVO 3"},
        {"TREVO 3", "", "TREVO 3"},
        {"Midi Through", "Midi Through Port-0", "Midi Through:Midi Through Port-0"},
        {"TREVO 3", "Editor", "TREVO 3:Editor"},
        {"TREVO 3", "TREVO 3 MIDI", "TREVO 3:TREVO 3 MIDI"},
        {"TREVO 3", "TREVO 3 MIDI 1a", "TREVO 3:TREVO 3 MIDI 1a"},
        {"TREVO", "TREVO 3 MIDI 1", "TREVO:TREVO 3 MIDI 1"},
        {longClient, longClient + " MIDI 1", std::string(126, 'N')},
        {longClient, "Control", std::string(126, 'N') + ":Control"},
        {"TREVO 3", longPort, "TREVO 3:" + std::string(126, 'p')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client + " | " + c.port);
        const NrString own = NrMidiAlsaPortOwnName(c.client.c_str(), c.port.c_str());
        EXPECT_EQ(c.name, NrMidiEndpointName(c.client.c_str(), own).getChars());
        SimMidiService service;
        // A second port of the same client, which the first match leaves alone.
        service.addEndpoints(c.client.c_str(), own.getChars(), nullptr);
        // For a client such as "TREVO 3" this reduces to the same endpoint name as the first
        // port's. The port must initialize and open even though the name is there twice.
        const NrString second = NrMidiAlsaPortOwnName(c.client.c_str(), (c.client + " MIDI 9").c_str());
        service.addEndpoints(c.client.c_str(), second.getChars(), nullptr);
        NrSystemMidiMsgPort port(nullptr, kUpdateMode, c.name.c_str(), c.name.c_str());
        port.setTimes(quick());
        EXPECT_EQ(0, port.initializeForPlatform());
        EXPECT_EQ(0, port.open());
    }
}

TEST(MidiSysNotify, TracesTheKindOfChange)
{
    // Indexed by the kind of change. Kinds 1 to 6 have names; 0 and 7 lie just outside them and
    // are traced as unknown, as is -1 below.
    const char* lines[] = {
        "MidiSysNotify() : unknown RECEIVED \n",
        "MidiSysNotify() : kMIDIMsgSetupChanged RECEIVED \n",
        "MidiSysNotify() : kMIDIMsgObjectAdded RECEIVED \n",
        "MidiSysNotify() : kMIDIMsgObjectRemoved RECEIVED \n",
        "MidiSysNotify() : kMIDIMsgPropertyChanged RECEIVED \n",
        "MidiSysNotify() : kMIDIMsgThruConnectionsChanged RECEIVED \n",
        "MidiSysNotify() : kMIDIMsgSerialPortOwnerChanged RECEIVED \n",
        "MidiSysNotify() : unknown RECEIVED \n",
    };
    for (int32_t kind = 0; kind <= 7; ++kind) {
        testing::internal::CaptureStderr();
        MidiSysNotify(kind, nullptr);
        EXPECT_EQ(lines[kind], testing::internal::GetCapturedStderr()) << kind;
    }
    testing::internal::CaptureStderr();
    MidiSysNotify(-1, nullptr);
    EXPECT_EQ(lines[0], testing::internal::GetCapturedStderr());
}

// The port's client hears of endpoints that come and go on the service's
// thread, and of nothing once the port is gone.
TEST_F(PortFixture, ClientHearsOfEndpointsThatComeAndGo)
{
    auto port = makePort();
    ASSERT_EQ(0, port->initializeForPlatform());
    // Lets anything still pending from the port's setup pass before the capture starts, so the log
    // holds only the changes made below.
    ASSERT_TRUE(service.waitIdle());
    testing::internal::CaptureStderr();
    Peer other;
    const int id = service.addEndpoints("QUARION CONTROL", "QUARION CONTROL", &other);
    ASSERT_TRUE(service.waitIdle());
    service.removeEndpoints(id);
    ASSERT_TRUE(service.waitIdle());
    // With the port gone its client must hear nothing more: the endpoints added next leave no
    // trace in the expected text.
    port.reset();
    service.addEndpoints("QUARION CONTROL", "QUARION CONTROL", &other);
    ASSERT_TRUE(service.waitIdle());
    const std::string log = testing::internal::GetCapturedStderr();
    std::string told;
    const std::string mark = "MidiSysNotify() : ";
    // The mark is 18 characters long, so each round takes the word from there to the next space,
    // such as kMIDIMsgObjectAdded. An added or removed endpoint is followed by a general setup
    // change, which makes four words in all.
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
        told += log.substr(at + 18, log.find(' ', at + 18) - at - 18) + ",";
    EXPECT_EQ("kMIDIMsgObjectAdded,kMIDIMsgSetupChanged,kMIDIMsgObjectRemoved,kMIDIMsgSetupChanged,", told);
}

// ---- the Linux layer without a sequencer

// The announcements of ALSA's system client by event type (the kernel's
// numbers: client start, exit, change 60-62, port start, exit, change
// 63-65, subscribed, unsubscribed 66-67).
TEST(NrMidiServiceLinux, AnnouncementsBecomeTheSetupsChanges)
{
    // Clients and ports share the same three kinds, and subscribing and unsubscribing share a
    // fourth. Kind 0 means that the event is no announcement.
    const struct {
        unsigned type;
        int32_t kind;
    } cases[] = {
        {60, kNrMidiObjectAdded},   {61, kNrMidiObjectRemoved},           {62, kNrMidiPropertyChanged},
        {63, kNrMidiObjectAdded},   {64, kNrMidiObjectRemoved},           {65, kNrMidiPropertyChanged},
        {66, kNrMidiThruConnectionsChanged}, {67, kNrMidiThruConnectionsChanged},
        {6, 0} /* note on */,       {130, 0} /* system exclusive */,      {0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.kind, NrMidiAlsaNotification(c.type)) << c.type;
}

// Global because the opener is passed as a plain function, which cannot carry state of its own. A
// test has to set both values before it uses them.
std::atomic<int> gOpenResult{-ENOENT};
std::atomic<int> gOpens{0};

// Stands in for the sequencer's opening; never gives a handle.
int openStandIn(_snd_seq** handle, int)
{
    ++gOpens;
    *handle = nullptr;
    // A result of 0 counts as a successful opening even though the handle is null, so the test can
    // make the sequencer appear without a real one.
    return gOpenResult.load();
}

size_t occurrences(const std::string& text, const char* what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(NrMidiServiceLinux, SequencerMissingAtStartIsLookedForAgain)
{
    gOpenResult = -ENOENT;
    gOpens = 0;
    std::unique_ptr<NrMidiService> service(NrMidiService_LinuxCreate(openStandIn));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(service->available());
    EXPECT_EQ(nullptr, service->createClient("Nr_DeviceLibMidiClient", MidiSysNotify, nullptr));
    EXPECT_FALSE(service->available());
    const int whileMissing = gOpens.load();
    // Creating the service and the three calls above make three attempts in all, so a failed
    // opening is not kept as the final answer.
    EXPECT_EQ(3, whileMissing);

    // The sequencer comes (its module loaded with a sound device, say).
    gOpenResult = 0;
    EXPECT_TRUE(service->available());
    EXPECT_TRUE(service->available());
    // Once there it is not opened again just to ask.
    EXPECT_EQ(whileMissing + 1, gOpens.load());

    // It goes: a client that cannot be had makes it looked for again.
    gOpenResult = -ENOENT;
    // Asking for a client tries the opening again even though the service counted as available,
    // and the failure puts it back to missing.
    EXPECT_EQ(nullptr, service->createClient("Nr_DeviceLibMidiClient", MidiSysNotify, nullptr));
    EXPECT_FALSE(service->available());
    const std::string log = testing::internal::GetCapturedStderr();
    // Said once each time it goes missing, and once when it came.
    EXPECT_EQ(2u, occurrences(log, "no ALSA sequencer"));
    EXPECT_EQ(1u, occurrences(log, "the ALSA sequencer is there now"));
}

} // namespace
