/*
 * Runs the MIDI file-dump update engine against a simulated device and checks the frames sent, the
 * flash contents, the results and the states reported. The Dump fixture links the parts: make()
 * builds the device and opens a port to it, start() wraps an image in an archive and hands it to a
 * new engine, and run() also waits for the end. The engine works on threads of its own, so the
 * outcome of an accepted start comes through Listener and lastResult(), not from StartUpdate.
 * make() must come before start(), and an engine has to be destroyed before the port it uses.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NrMidiFileDumpUpdateEngine.h"
#include "NrSystemMidiMsgPort.h"
#include "SimMidiDevice.h"
#include "UpdateTestSupport.h"

namespace {

constexpr uint32_t kTrevo = 0x00110003;

// Builds an archive with one descriptor that covers the whole image. The product id is a parameter
// so that a test can build an archive the engine has to refuse.
Bytes archiveOf(const Bytes& image, uint32_t productId = kTrevo)
{
    FlashArchiveLayout layout;
    layout.productId = productId;
    layout.data = image;
    layout.descriptors.push_back({1, 0x01000000, 0, static_cast<uint32_t>(image.size())});
    return buildFlashArchive(layout);
}

// Bytes that run 0x81, 0xA6, 0xCB, 0xF0, 0x15 and so on. As 37 is odd, 256 bytes in a row hold 256
// different values, so a lost or swapped byte shows, and many have the top bit set, which a 7-bit
// MIDI data byte cannot carry directly.
Bytes counting(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 37 + 0x81);
    return b;
}

// Records what the engine reports from its threads and lets the test thread sleep until a final
// state arrives. The vectors are public and read without the lock, so touch them directly only
// once the engine has ended.
class Listener : public UpdateEngineListener {
public:
    void firmwareUpdateStateChange(UpdateEngineState state) override
    {
        std::lock_guard<std::mutex> hold(fLock);
        states.push_back(state);
        fChanged.notify_all();
    }
    void firmwareUpdateProgress(float fraction) override
    {
        std::lock_guard<std::mutex> hold(fLock);
        progress.push_back(fraction);
    }
    bool waitEnd(unsigned ms = 20000)
    {
        std::unique_lock<std::mutex> hold(fLock);
        // The predicate looks at the stored states, so an end reported before this wait began is
        // seen too. For the same reason a test that runs several updates must clear states first,
        // or the previous end would satisfy the wait at once.
        return fChanged.wait_for(hold, std::chrono::milliseconds(ms), [this] {
            return !states.empty() && (states.back() == kUpdateFailed || states.back() == kUpdateComplete);
        });
    }
    UpdateEngineState last()
    {
        std::lock_guard<std::mutex> hold(fLock);
        return states.empty() ? static_cast<UpdateEngineState>(0) : states.back();
    }
    std::vector<UpdateEngineState> states;
    std::vector<float> progress;

private:
    std::mutex fLock;
    std::condition_variable fChanged;
};

// Reply limits of seconds, so that a healthy exchange does not time out on a slow machine, with
// polls of a few milliseconds to keep the tests fast. Tests that want a time-out shorten the
// packet or header limit.
NrMidiFileDumpTimes quickTimes(unsigned packetReplyMs = 3000)
{
    NrMidiFileDumpTimes t;
    t.headerReplyMs = 3000;
    t.packetReplyMs = packetReplyMs;
    t.afterWaitMs = 3000;
    t.resendReplyMs = 2000;
    t.receivePollMs = 5;
    t.receiveStartPollMs = 1;
    t.cancelPollMs = 1;
    return t;
}

// Hands the receive thread the device's messages only as the test lets
// them through, so a test decides when each reply reaches the engine.
class GatedPort : public NrSystemMidiMsgPort {
public:
    using NrSystemMidiMsgPort::NrSystemMidiMsgPort;
    int readSyx(void* buffer, unsigned long length) override
    {
        std::lock_guard<std::mutex> hold(fLock);
        // Counted before the gate is looked at and set back to 0 when a message is taken. A value
        // above 0 therefore means the reader has called again since the last message. With
        // allow(1), the read that takes the message leaves 0 and the next one makes it 1, even if
        // it gets nothing.
        ++fReadsSinceTaken;
        int n = 0;
        if (fAll || fAllowed > 0) {
            n = NrSystemMidiMsgPort::readSyx(buffer, length);
            if (n > 0) {
                // A permit is spent only on a message really delivered; an empty read leaves it
                // for later. Once everything is let through, permits no longer count.
                fAllowed -= fAll ? 0 : 1;
                ++fTaken;
                fReadsSinceTaken = 0;
            }
        }
        // Notifies after empty reads as well, because waitHandled() may be waiting for just such a
        // return of the reader.
        fChanged.notify_all();
        return n;
    }
    void allow(unsigned n)
    {
        std::lock_guard<std::mutex> hold(fLock);
        fAllowed += n;
    }
    // Opens the gate for good: no method closes it again, so a test that needs another gate makes
    // another port.
    void letAllThrough()
    {
        std::lock_guard<std::mutex> hold(fLock);
        fAll = true;
    }
    // True once n messages were taken and the reader came back for more:
    // the engine has handled the n-th.
    bool waitHandled(unsigned n)
    {
        std::unique_lock<std::mutex> hold(fLock);
        // Gives up after 20 seconds and returns false, so a stuck engine fails the test instead of
        // hanging it.
        return fChanged.wait_for(hold, std::chrono::seconds(20),
                                 [&] { return fTaken >= n && fReadsSinceTaken > 0; });
    }

private:
    std::mutex fLock;
    std::condition_variable fChanged;
    unsigned fAllowed = 0;
    bool fAll = false;
    unsigned fTaken = 0;
    unsigned fReadsSinceTaken = 0;
};

// Holds one device, port and engine at a time. gated is a plain pointer to the object that port
// owns, usable only while that port lives, and replyHook has to be set before start(), which
// passes it on.
struct Dump : ::testing::Test {
    SimMidiService service;
    std::shared_ptr<SimMidiDevice> device;
    std::unique_ptr<NrSystemMidiMsgPort> port;
    Listener listener;
    std::unique_ptr<NrMidiFileDumpUpdateEngine> engine;
    Bytes archive;
    GatedPort* gated = nullptr; // the port, when make() was asked for a gated one
    std::function<void(e_kRQSysExCallbackStatus)> replyHook;

    // The forced thread failure is a static setting shared by all engines, so it is cleared before
    // and after each test to keep it from leaking into the next one.
    void SetUp() override { NrMidiFileDumpUpdateEngine::failThreadStartForTesting(0); }
    void TearDown() override
    {
        if (engine)
            engine->waitForEnd(NrThreadPoolWaitForever());
        // The engine goes first because its threads use the port; the lines above have already
        // waited for them to end.
        engine.reset();
        port.reset();
        NrMidiFileDumpUpdateEngine::failThreadStartForTesting(0);
    }
    static unsigned NrThreadPoolWaitForever() { return 0xFFFFFFFFu; }
    // Ends this case's engine, port and unit, so a table's next case starts anew.
    void release()
    {
        engine.reset();
        port.reset();
        device.reset();
    }

    void make(const SimMidiDeviceConfig& config, SimMidiDevice::Model model = SimMidiDevice::kTrevoViDEV,
              bool gate = false)
    {
        device = std::make_shared<SimMidiDevice>(model, 1, &service, config);
        const char* name = SimMidiDevice::midiName(model);
        gated = gate ? new GatedPort(nullptr, kUpdateMode, name, name) : nullptr;
        port.reset(gate ? gated : new NrSystemMidiMsgPort(nullptr, kUpdateMode, name, name));
        NrMidiPortTimes pt;
        // Drops the pause between capture steps, which the simulated device does not need.
        pt.capturePauseMs = 0;
        port->setTimes(pt);
        ASSERT_EQ(0, port->initializeForPlatform());
        ASSERT_EQ(0, port->open());
    }
    int start(const Bytes& image, const NrMidiFileDumpTimes& times = quickTimes(), uint32_t product = kTrevo,
              unsigned packetSize = 32, const char* file = "Trevo3.bin")
    {
        // The archive is kept in the fixture because StartUpdate gets a bare pointer and the
        // update goes on after this function has returned.
        archive = archiveOf(image, product);
        engine.reset(new NrMidiFileDumpUpdateEngine(product, packetSize, file));
        // Times, hook and delegate are all in place before StartUpdate, since the threads may use
        // them as soon as they run.
        engine->setTimes(times);
        if (replyHook)
            engine->setReplyHookForTesting(replyHook);
        EXPECT_EQ(0, engine->initialize());
        engine->setDelegate(&listener);
        return engine->StartUpdate(port.get(), archive.data(), archive.size());
    }
    // Runs a whole update and returns the engine's result.
    int run(const Bytes& image, const NrMidiFileDumpTimes& times = quickTimes())
    {
        EXPECT_EQ(0, start(image, times));
        EXPECT_TRUE(listener.waitEnd());
        // The listener hears of the end while the engine's threads may still be finishing, so the
        // result is read only after they are done.
        engine->waitForEnd(0xFFFFFFFFu);
        return engine->lastResult();
    }
    // Picks the frames whose byte 6, the message kind, is 0x02. In these, byte 7 is the packet
    // number and byte 8 the encoded length minus one.
    std::vector<Bytes> dataFrames()
    {
        std::vector<Bytes> out;
        for (const Bytes& f : device->framesFromHost())
            if (f.size() > 6 && f[6] == 0x02)
                out.push_back(f);
        return out;
    }
    unsigned cancelFrames()
    {
        unsigned n = 0;
        // Adds the truth value of the test, so each 9-byte frame of kind 0x7D counts as one.
        for (const Bytes& f : device->framesFromHost())
            n += f.size() == 9 && f[6] == 0x7D;
        return n;
    }
};

TEST_F(Dump, HeaderPacketsAndEndOfFileByteForByte)
{
    make(SimMidiDeviceConfig());
    // 86 bytes: three full packets, then the Part's two-byte example.
    Bytes image = counting(86);
    image[84] = 0x81;
    image[85] = 0x02;
    ASSERT_EQ(0, run(image));
    EXPECT_EQ(kUpdateComplete, listener.last());
    EXPECT_TRUE(engine->handshakeMode());
    EXPECT_EQ(image, device->flash());
    EXPECT_EQ("Trevo3.bin", device->fileName());

    auto frames = device->framesFromHost();
    // One header, four data packets and one end-of-file frame. A packet of 32 encoded bytes
    // carries 28 image bytes, since 7 bytes become 8, and 86 = 3 * 28 + 2.
    ASSERT_EQ(6u, frames.size());
    EXPECT_EQ((Bytes{0xF0, 0x00, 0x01, 0x0C, 0x11, 0x03, 0x01, 0x42, 0x49, 0x4E, 0x20, 0x56, 0x00, 0x00, 0x00, 0x54,
                     0x72, 0x65, 0x76, 0x6F, 0x33, 0x2E, 0x62, 0x69, 0x6E, 0xF7}),
              frames[0]);
    // Packet 3 holds 0x81 and 0x02. Their top bits go ahead in 0x40, the first byte's bit being
    // set, and the low seven bits follow as 0x01 and 0x02. These are three encoded bytes, so the
    // length byte is 2, and 0x43 before the 0xF7 is the checksum over them.
    EXPECT_EQ((Bytes{0xF0, 0x00, 0x01, 0x0C, 0x11, 0x03, 0x02, 0x03, 0x02, 0x40, 0x01, 0x02, 0x43, 0xF7}), frames[4]);
    EXPECT_EQ((Bytes{0xF0, 0x00, 0x01, 0x0C, 0x11, 0x03, 0x7B, 0x00, 0xF7}), frames[5]);
}

TEST_F(Dump, HeaderOfAThousandBytes)
{
    make(SimMidiDeviceConfig());
    ASSERT_EQ(0, run(counting(1000)));
    // The size is sent in 7-bit digits, lowest first: 1000 = 7 * 128 + 104, which gives 0x68,
    // 0x07.
    EXPECT_EQ((Bytes{0xF0, 0x00, 0x01, 0x0C, 0x11, 0x03, 0x01, 0x42, 0x49, 0x4E, 0x20, 0x68, 0x07, 0x00, 0x00, 0x54,
                     0x72, 0x65, 0x76, 0x6F, 0x33, 0x2E, 0x62, 0x69, 0x6E, 0xF7}),
              device->framesFromHost().front());
    EXPECT_EQ(counting(1000), device->flash());
}

TEST_F(Dump, PacketSizesAndProgressOfAHundredBytes)
{
    make(SimMidiDeviceConfig());
    ASSERT_EQ(0, run(counting(100)));
    std::vector<size_t> encoded;
    for (const Bytes& f : dataFrames())
        encoded.push_back(static_cast<size_t>(f[8]) + 1);
    // 100 bytes are three packets of 28 and a rest of 16. The rest makes two full groups of 8 and,
    // for its last 2 bytes, a group of 3, so 19.
    EXPECT_EQ((std::vector<size_t>{32, 32, 32, 19}), encoded);
    // Progress is reported once at 0 and then after each of the four packets: 28, 56, 84 and 100
    // of 100 bytes.
    ASSERT_EQ(5u, listener.progress.size());
    const float expected[] = {0.0f, 0.28f, 0.56f, 0.84f, 1.0f};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_NEAR(expected[i], listener.progress[i], 1e-5) << i;
}

TEST_F(Dump, PacketIdentifiersWrapAfter127)
{
    make(SimMidiDeviceConfig());
    ASSERT_EQ(0, run(counting(28 * 130)));
    auto frames = dataFrames();
    ASSERT_EQ(130u, frames.size());
    // The packet number is a 7-bit data byte, so packet 128 is sent as 0 and packet 129 as 1.
    EXPECT_EQ(127, frames[127][7]);
    EXPECT_EQ(0, frames[128][7]);
    EXPECT_EQ(1, frames[129][7]);
    EXPECT_EQ(counting(28 * 130), device->flash());
}

TEST_F(Dump, QuarionControlSendsItsOwnPrefixInPacketsOf128)
{
    make(SimMidiDeviceConfig(), SimMidiDevice::kQuarionControl);
    ASSERT_EQ(0, start(counting(300), quickTimes(), 0x00210003, 128, "QuarionControl.bin"));
    ASSERT_TRUE(listener.waitEnd());
    engine->waitForEnd(0xFFFFFFFFu);
    EXPECT_EQ(0, engine->lastResult());
    EXPECT_EQ(counting(300), device->flash());
    EXPECT_EQ("QuarionControl.bin", device->fileName());
    auto frames = dataFrames();
    ASSERT_FALSE(frames.empty());
    // The product id supplies this byte: 0x00210003 gives 0x21 where 0x00110003 gives 0x11. The
    // length byte below is 127, the largest value seven bits can hold, which makes 128 the longest
    // packet.
    EXPECT_EQ(0x21, frames[0][4]);
    EXPECT_EQ(127, frames[0][8]);
}

// One scripted device behaviour with the outcome it must lead to: the engine's result, the number
// of cancel frames sent and whether a handshake was found.
struct Exchange {
    const char* what;
    SimMidiDeviceConfig config;
    unsigned packetReplyMs;
    int result;
    unsigned cancels;
    bool handshake;
};

// Applies one change to a default configuration, so each table row names just what differs from a
// well-behaved device.
SimMidiDeviceConfig with(void (*change)(SimMidiDeviceConfig&))
{
    SimMidiDeviceConfig c;
    change(c);
    return c;
}

TEST_F(Dump, DeviceRepliesSteerTheTransfer)
{
    const Exchange cases[] = {
        {"wait, then ack", with([](SimMidiDeviceConfig& c) { c.waitBeforeHeaderAck = true; }), 3000, 0, 0, true},
        {"nak then ack resends once", with([](SimMidiDeviceConfig& c) { c.nakPacket = 1; }), 3000, 0, 0, true},
        {"three naks fail", with([](SimMidiDeviceConfig& c) { c.nakPacket = 1; c.nakCount = 3; }), 3000, -5, 1, true},
        {"ack for another packet", with([](SimMidiDeviceConfig& c) { c.wrongIdPacket = 2; }), 3000, -9206, 1, true},
        {"device cancels", with([](SimMidiDeviceConfig& c) { c.cancelPacket = 1; }), 3000, -5, 1, true},
        {"silent after the header", with([](SimMidiDeviceConfig& c) { c.silentPacket = 2; }), 100, -9207, 1, true},
        {"silent device", with([](SimMidiDeviceConfig& c) { c.handshake = false; }), 5, 0, 0, false},
        {"replies of another product", with([](SimMidiDeviceConfig& c) { c.repliesAsOtherProduct = true; }), 5, 0, 0,
         false},
    };
    for (const Exchange& c : cases) {
        SCOPED_TRACE(c.what);
        listener.states.clear();
        listener.progress.clear();
        make(c.config);
        // For the silent cases the header limit drops to 20 ms. The engine then decides that there
        // is no handshake and sends the packets without waiting for answers, which still counts as
        // success. Silence after a good header is different: it ends in -9207.
        NrMidiFileDumpTimes t = quickTimes(c.packetReplyMs);
        if (!c.handshake)
            t.headerReplyMs = 20;
        const Bytes image = counting(28 * 4);
        EXPECT_EQ(c.result, run(image, t));
        EXPECT_EQ(c.result == 0 ? kUpdateComplete : kUpdateFailed, listener.last());
        EXPECT_EQ(c.cancels, cancelFrames());
        EXPECT_EQ(c.handshake, engine->handshakeMode());
        if (c.result == 0)
            EXPECT_EQ(image, device->flash());
        else
            EXPECT_FALSE(device->updateComplete());
        release();
    }
}

// The device's ACK lands while the engine is still taking its WAIT: the
// engine must not clear it away and wait for an answer already given.
TEST_F(Dump, AckThatComesWhileTheWaitIsTakenIsNotLost)
{
    SimMidiDeviceConfig c;
    c.waitBeforeHeaderAck = true;
    make(c, SimMidiDevice::kTrevoViDEV, true);
    NrMidiFileDumpTimes t = quickTimes();
    t.wakeOnInput = false;
    bool sawWait = false;
    replyHook = [&](e_kRQSysExCallbackStatus state) {
        // The hook is called for other reply states too, and it must act on the first WAIT alone.
        if (state != kRQSysExCallbackStatus_WAIT || sawWait)
            return;
        sawWait = true;
        gated->allow(1);
        // Holds the engine inside its WAIT handling until the receive thread has taken the ACK and
        // come back to read. This works only because the hook runs on another thread than the
        // reads; otherwise it would sit out the 20 seconds.
        EXPECT_TRUE(gated->waitHandled(2));
        gated->letAllThrough();
    };
    // Lets just the WAIT pass. The ACK stays behind the gate until the hook admits it.
    gated->allow(1);
    const Bytes image = counting(28 * 3);
    EXPECT_EQ(0, run(image, t));
    EXPECT_TRUE(sawWait);
    EXPECT_EQ(0u, cancelFrames());
    EXPECT_EQ(image, device->flash());
    // WAIT, ACK and one reply per packet: no wait ran into its time-out.
    EXPECT_EQ(5u, engine->replyWaits());
}

// A device that sends two replies back to back: the engine answers each
// in turn, whether they reach it in one piece or cut into 4-byte pieces,
// never only the later one.
TEST_F(Dump, RepliesThatComeTogetherAreEachAnswered)
{
    // Expected outcome for two replies to one frame. packetIds shows whether a packet was repeated
    // or the transfer stopped: {0, 1} means nothing was sent after packet 1, not even a second
    // try.
    struct Together {
        const char* what;
        void (*change)(SimMidiDeviceConfig&);
        int result;
        unsigned cancels;
        std::vector<int> packetIds; // of the data frames sent
    } cases[] = {
        {"wait and ack to the header", [](SimMidiDeviceConfig& c) { c.waitBeforeHeaderAck = true; }, 0, 0,
         {0, 1, 2, 3}},
        {"wait and ack to a packet", [](SimMidiDeviceConfig& c) { c.waitThenAckPacket = 1; }, 0, 0, {0, 1, 2, 3}},
        {"wait and nak to a packet", [](SimMidiDeviceConfig& c) { c.waitThenNakPacket = 1; }, -5, 1, {0, 1}},
        {"another product's reply and ack", [](SimMidiDeviceConfig& c) { c.foreignThenAckPacket = 1; }, -9207, 1,
         {0, 1}},
    };
    for (const Together& c : cases) {
        // A split of 0 delivers the two replies in one piece. Pieces of 4 bytes cut frames in the
        // middle, so the engine has to put them together across reads.
        for (unsigned split : {0u, 4u}) {
            SCOPED_TRACE(std::string(c.what) + (split ? ", in 4-byte pieces" : ", in one piece"));
            listener.states.clear();
            listener.progress.clear();
            SimMidiDeviceConfig config;
            c.change(config);
            config.repliesTogether = true;
            config.splitReplies = split;
            make(config);
            const Bytes image = counting(28 * 4);
            EXPECT_EQ(c.result, run(image));
            EXPECT_EQ(c.cancels, cancelFrames());
            EXPECT_TRUE(engine->handshakeMode());
            std::vector<int> ids;
            for (const Bytes& f : dataFrames())
                ids.push_back(f[7]);
            EXPECT_EQ(c.packetIds, ids);
            if (c.result == 0)
                EXPECT_EQ(image, device->flash());
            else
                EXPECT_FALSE(device->updateComplete());
            release();
        }
    }
}

TEST_F(Dump, NakThenAckSendsThePacketTwice)
{
    SimMidiDeviceConfig c;
    c.nakPacket = 1;
    make(c);
    ASSERT_EQ(0, run(counting(28 * 3)));
    std::vector<int> ids;
    for (const Bytes& f : dataFrames())
        ids.push_back(f[7]);
    // Packet 1 appears twice, once refused and once accepted, and the transfer then goes on with
    // 2.
    EXPECT_EQ((std::vector<int>{0, 1, 1, 2}), ids);
}

TEST_F(Dump, ImageOutsideTheSizesIsRefusedBeforeTheHeader)
{
    for (size_t size : {size_t(63), size_t(65536)}) {
        SCOPED_TRACE(size);
        listener.states.clear();
        make(SimMidiDeviceConfig());
        // run() also expects the start itself to return 0: the size is checked during the update,
        // so the refusal arrives as a failed state and a result of -4.
        EXPECT_EQ(-4, run(counting(size)));
        EXPECT_EQ(kUpdateFailed, listener.last());
        EXPECT_TRUE(device->framesFromHost().empty());
        release();
    }
}

TEST_F(Dump, ArchiveForAnotherProductFails)
{
    make(SimMidiDeviceConfig());
    // start() would give archive and engine the same product id, so the pieces are set up by hand
    // here. The start is accepted, and the mismatch shows later as -1.
    archive = archiveOf(counting(100), 0x00210003);
    engine.reset(new NrMidiFileDumpUpdateEngine(kTrevo, 32, "Trevo3.bin"));
    engine->setTimes(quickTimes());
    ASSERT_EQ(0, engine->initialize());
    engine->setDelegate(&listener);
    ASSERT_EQ(0, engine->StartUpdate(port.get(), archive.data(), archive.size()));
    ASSERT_TRUE(listener.waitEnd());
    engine->waitForEnd(0xFFFFFFFFu);
    EXPECT_EQ(-1, engine->lastResult());
    EXPECT_TRUE(device->framesFromHost().empty());
}

TEST_F(Dump, HostCancelDuringAPacketWaitFailsWithoutCancelFrame)
{
    SimMidiDeviceConfig c;
    c.silentPacket = 1;
    make(c);
    NrMidiFileDumpTimes t = quickTimes(20000);
    ASSERT_EQ(0, start(counting(28 * 4), t));
    // Waits up to about two seconds until packets 0 and 1 are out. Packet 1 gets no answer, so the
    // cancel meets the engine in its reply wait.
    for (int i = 0; i < 2000 && dataFrames().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(2u, dataFrames().size());
    EXPECT_EQ(0, engine->CancelUpdate());
    // The 5 seconds allowed are well below the reply limit of 20, so this passes only if the
    // cancel interrupts the wait.
    ASSERT_TRUE(listener.waitEnd(5000));
    engine->waitForEnd(0xFFFFFFFFu);
    EXPECT_EQ(-9208, engine->lastResult());
    EXPECT_EQ(kUpdateFailed, listener.last());
    EXPECT_EQ(0u, cancelFrames());
}

TEST_F(Dump, CancelWithoutHandshakeNeverReportsComplete)
{
    SimMidiDeviceConfig c;
    c.handshake = false;
    make(c);
    NrMidiFileDumpTimes t = quickTimes(30);
    t.headerReplyMs = 5;
    // 50 packets with a packet time of 30 ms leave ample room to cancel in mid-transfer. With no
    // replies to miss, the engine might otherwise run on to the end and report success.
    ASSERT_EQ(0, start(counting(28 * 50), t));
    for (int i = 0; i < 2000 && dataFrames().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    engine->CancelUpdate();
    ASSERT_TRUE(listener.waitEnd(5000));
    engine->waitForEnd(0xFFFFFFFFu);
    EXPECT_EQ(-9208, engine->lastResult());
    EXPECT_EQ(kUpdateFailed, listener.last());
    EXPECT_LT(dataFrames().size(), 50u);
}

TEST_F(Dump, ThreadsThatCannotStartFailTheStartWithNothingLeftRunning)
{
    for (int which : {1, 2}) {
        SCOPED_TRACE(which);
        make(SimMidiDeviceConfig());
        NrMidiFileDumpUpdateEngine::failThreadStartForTesting(which);
        EXPECT_EQ(-1, start(counting(100)));
        // A limit of 0 does not wait, so true means that no engine thread was left at the moment
        // StartUpdate returned. The failure is told by the return value alone, without a state.
        EXPECT_TRUE(engine->waitForEnd(0));
        EXPECT_TRUE(listener.states.empty());
        NrMidiFileDumpUpdateEngine::failThreadStartForTesting(0);
        release();
    }
}

// A second start that comes while the first is being taken (its receive
// thread starting) is refused at once and leaves the first's update whole.
TEST_F(Dump, OfTwoRacingStartsExactlyOneIsTaken)
{
    make(SimMidiDeviceConfig());
    archive = archiveOf(counting(100));
    engine.reset(new NrMidiFileDumpUpdateEngine(kTrevo, 32, "Trevo3.bin"));
    engine->setTimes(quickTimes());
    ASSERT_EQ(0, engine->initialize());
    engine->setDelegate(&listener);
    const Bytes other = archiveOf(counting(40));
    const RacedStarts raced =
        raceTwoStarts([&] { return engine->StartUpdate(port.get(), archive.data(), archive.size()); },
                      [&] { return engine->StartUpdate(port.get(), other.data(), other.size()); });
    EXPECT_EQ(0, raced.first);
    EXPECT_EQ(-1, raced.second);
    EXPECT_TRUE(raced.secondReturnedMeanwhile);
    // A further start on this engine is refused as well, after the race is over.
    EXPECT_EQ(-1, engine->StartUpdate(port.get(), other.data(), other.size()));
    ASSERT_TRUE(listener.waitEnd());
    EXPECT_TRUE(engine->waitForEnd(0xFFFFFFFFu));
    EXPECT_EQ(0, engine->lastResult());
    // The flash and the single header frame prove that the refused archive of 40 bytes neither
    // replaced nor mixed with the first.
    EXPECT_EQ(counting(100), device->flash());
    unsigned headers = 0;
    for (const Bytes& f : device->framesFromHost())
        headers += f.size() > 6 && f[6] == 0x01;
    EXPECT_EQ(1u, headers);
}

// With no wait for the receive thread to come up, its stop (the update thread
// could not start) mostly comes before the thread runs; it must still end.
TEST_F(Dump, AReceiveThreadThatStartsAfterItsStopEnds)
{
    NrMidiFileDumpTimes t = quickTimes();
    t.receiveStartPolls = 0;
    // How the stop and the thread's start fall together varies from run to run, hence the 50
    // rounds.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        make(SimMidiDeviceConfig());
        NrMidiFileDumpUpdateEngine::failThreadStartForTesting(2);
        EXPECT_EQ(-1, start(counting(100), t)); // returns only once the receive thread has ended
        EXPECT_TRUE(engine->waitForEnd(0));
        NrMidiFileDumpUpdateEngine::failThreadStartForTesting(0);
        release();
    }
}

TEST(NrMidiFileDumpEngine, RefusesPacketSizesTheFrameCannotCarry)
{
    // 12 is no whole number of 8-byte groups, while 136 and 496 exceed what the 7-bit length byte
    // can express. 0 would carry no data.
    for (unsigned size : {0u, 12u, 136u, 496u}) {
        NrMidiFileDumpUpdateEngine engine(kTrevo, size, "x");
        EXPECT_EQ(-4, engine.initialize()) << size;
    }
    for (unsigned size : {32u, 128u}) {
        NrMidiFileDumpUpdateEngine engine(kTrevo, size, "x");
        EXPECT_EQ(0, engine.initialize()) << size;
    }
}

TEST(NrMidiFileDumpEngine, StartWithoutPortOrDataIsRefused)
{
    NrMidiFileDumpUpdateEngine engine(kTrevo, 32, "Trevo3.bin");
    ASSERT_EQ(0, engine.initialize());
    unsigned char byte = 0;
    EXPECT_EQ(-4, engine.StartUpdate(nullptr, &byte, 1));
    // The engine's own address is passed merely as a non-null port; the missing data is refused
    // before a port is needed. The last line shows that cancelling with nothing running returns 0.
    EXPECT_EQ(-4, engine.StartUpdate(&engine, nullptr, 1));
    EXPECT_EQ(-4, engine.StartUpdate(&engine, &byte, 0));
    EXPECT_EQ(0, engine.CancelUpdate());
}

} // namespace
