/*
 * Runs update sessions end to end: an image archive is built from plain structs, turned into bytes
 * and parsed back, then written by the engine to a simulated device that answers on its own thread
 * over an in-memory stream. Outcomes are judged from both ends, by the engine's code or failure
 * text and by what the device recorded, such as handshakes, chunk sizes, flash content and exits
 * from update mode. Tests that inspect those records close the stream and join the device thread
 * first, so that nothing is still changing. A few tests skip the session and exercise checksums,
 * selection rules or the simulated device directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <cstring>

#include "SimMemoryStream.h"
#include "SimUpdateServer.h"
#include "UpdateEngine.h"
#include "UpdateTestSupport.h"

using namespace NrUUE;

namespace {

// Keeps the engine's callbacks in order so that a test can check them afterwards, and can also
// steer a session while it runs, through onTask and cancelAfterCalls.
struct Progress : IProgress {
    struct Call {
        int done, total;
        bool finished;
    };
    void OnProgress(int done, int total, bool finished) override { calls.push_back({done, total, finished}); }
    void OnProgressState(int) override {}
    void OnProgressMsg(const char* m) override { messages.push_back(m); }
    // The hook runs inside the engine's own call, after the pair is stored, so a test can act at a
    // known point of the session, before that image's work continues.
    void SetTaskInfo(int index, int count) override
    {
        tasks.push_back({index, count});
        if (onTask)
            onTask(index);
    }
    // Cancellation is tied to the number of OnProgress calls rather than to time, which makes it
    // repeatable. With 3, polls answer false until the third call is recorded and true from then
    // on; the default of -1 turns this off.
    bool IsCancelled() override { return cancelAfterCalls >= 0 && static_cast<int>(calls.size()) >= cancelAfterCalls; }

    std::vector<Call> calls;
    std::vector<std::string> messages;
    std::vector<std::pair<int, int>> tasks;
    std::function<void(int)> onTask;
    int cancelAfterCalls = -1;
};

// Makes test words in steps of 31, kept to 16 bits: start 1 gives 1, 32, 63. As 31 is odd, values
// repeat only after 65536 words, so a swapped, lost or doubled chunk shows up when flash is
// compared.
std::vector<uint32_t> counting(size_t n, uint32_t start = 1)
{
    std::vector<uint32_t> w(n);
    for (size_t i = 0; i < n; ++i)
        w[i] = static_cast<uint32_t>((start + i * 31) & 0xFFFF);
    return w;
}

// The defaults describe an ordinary image with 2-byte words, type 1 and no restriction, so a call
// spells out only what matters to its test.
SimUpdateImage deviceImage(uint32_t status, uint32_t version, uint32_t wordSize = 2, uint32_t type = 1,
                           bool restricted = false)
{
    SimUpdateImage i;
    i.status = status;
    i.version = version;
    i.wordSize = wordSize;
    i.type = type;
    i.restricted = restricted;
    return i;
}

// Both handshake values derive from the identifier, so image 0 carries 0x100 and 0x200 and image 1
// carries 0x101 and 0x201. A handshake that mixed up two images would therefore be noticed.
IaImage archiveImage(uint32_t id, uint32_t version, std::vector<uint32_t> words, uint32_t wordSize = 2)
{
    IaImage i;
    i.identifier = id;
    i.version = version;
    i.wordSize = wordSize;
    i.words = std::move(words);
    i.handshake1 = 0x100 + id;
    i.handshake2 = 0x200 + id;
    return i;
}

// Callers pass a temporary buffer and go on using the archive after it is gone, so the archive has
// to own whatever it reads here.
ImageArchive parse(const Bytes& bytes)
{
    ImageArchive a;
    PlatformMemoryInStream in(bytes.data(), bytes.size());
    a.ReadFromStream(in);
    return a;
}

// A device behind an in-memory stream, serving on its own thread; the
// stream is closed and the thread joined when the test ends.
class Fixture : public ::testing::Test {
protected:
    // Forced updates take version rules out of the picture for tests about something else; a test
    // that depends on versions switches this off again.
    void SetUp() override { options.force = true; }

    void startDevice()
    {
        server.start(pipe.deviceEnd());
        started = true;
    }
    // The stream must be closed before the join, because the device thread may be waiting for the
    // next command and would otherwise keep the join waiting. As started stays true, TearDown
    // repeats both calls after a test has made them, so both must tolerate a second call.
    void stopDevice()
    {
        pipe.close();
        server.join();
    }
    // Tests that bring their own stream leave started false and must close and join by themselves.
    void TearDown() override
    {
        if (started)
            stopDevice();
    }

    // Runs the archive; a thrown failure is returned as its code.
    int32_t run(const Bytes& archiveBytes, std::string* what = nullptr)
    {
        // Parsing stays outside the try block, so an archive that cannot be read surfaces as an
        // exception in the test and not as a session's result code.
        ImageArchive archive = parse(archiveBytes);
        // A second run in the same test reuses the device thread and the stream of the first.
        if (!started)
            startDevice();
        // Failures arrive as two unrelated-looking exception types, and both are reduced to a code
        // here. The text is filled in only on a throw, so a code that was returned normally leaves
        // it untouched.
        try {
            return engine.DoUpdates(archive, pipe.hostEnd(), options, &progress).code;
        } catch (const UUEResultEx& r) {
            if (what)
                *what = r.text();
            return r.code;
        } catch (const UpdateException& e) {
            if (what)
                *what = e.what();
            return e.code();
        }
    }

    // Declared ahead of the server and the engine so that it is destroyed after them; both work on
    // its ends.
    SimMemoryStream pipe{2000};
    SimUpdateServer server;
    IOStreamUpdateEngine engine;
    UpdateEngine::UpdateOptions options;
    Progress progress;
    bool started = false;
};

} // namespace

TEST(UpdateChecksum, SumAndFletcher)
{
    // The second value adds up the running sums: 1, 3 and 6 give a sum of 6 and a second value of
    // 10.
    const uint16_t words[3] = {1, 2, 3};
    unsigned int r[2];
    UpdateEngine::Session::DoChecksum(r, words, 2, 3);
    EXPECT_EQ(r[0], 6u);
    EXPECT_EQ(r[1], 10u);
    // In 32 bits, 0xFFFFFFFF + 2 leaves 1. The running sums are 0xFFFFFFFF and 1, which together
    // leave 0.
    const uint32_t big[2] = {0xFFFFFFFF, 2};
    UpdateEngine::Session::DoChecksum(r, big, 4, 2);
    EXPECT_EQ(r[0], 1u); // wraps, no modulus
    EXPECT_EQ(r[1], 0u);
    // An element size of 3 is not supported and gives two zeros. The array still holds 1 from the
    // call before, so this also shows that the results are overwritten and not just left alone.
    const unsigned char odd[3] = {1, 2, 3};
    UpdateEngine::Session::DoChecksum(r, odd, 3, 1);
    EXPECT_EQ(r[0], 0u);
    EXPECT_EQ(r[1], 0u);
}

TEST(UpdateScript, ShouldUpdateImageRules)
{
    struct Case {
        const char* name;
        uint32_t status, type, deviceVersion, archiveVersion;
        bool restricted, force, allowRestricted, allowType7, expected;
    };
    // Several rows pin down which rule outweighs another. Status 3 refuses even with every option
    // on, while allowing type 7 accepts an image that is older and not forced. In the unsigned
    // row, 0x80000000 would be negative, and so older than 0x7FFFFFFF, if versions were compared
    // as signed numbers.
    const Case cases[] = {
        {"older without force", 0, 1, 0x02000000, 0x01000000, false, false, false, false, false},
        {"older with force", 0, 1, 0x02000000, 0x01000000, false, true, false, false, true},
        {"equal version", 0, 1, 5, 5, false, false, false, false, true},
        {"unsigned comparison", 0, 1, 0x7FFFFFFF, 0x80000000, false, false, false, false, true},
        {"status 3 never", 3, 1, 0, 9, false, true, true, true, false},
        {"type 7 without option", 0, 7, 0, 9, false, true, true, false, false},
        {"type 7 with option, even older", 0, 7, 9, 0, false, false, false, true, true},
        {"restricted dropped", 0, 1, 0, 9, true, false, false, false, false},
        {"restricted allowed", 0, 1, 0, 9, true, false, true, false, true},
    };
    for (const Case& c : cases) {
        // Names the failing row in the output, since all rows share one expectation.
        SCOPED_TRACE(c.name);
        NrUUE::ImageInfo device;
        device.status = c.status;
        device.type = c.type;
        device.version = c.deviceVersion;
        device.restricted = c.restricted;
        UpdateEngine::ImageInfo archive;
        archive.version = c.archiveVersion;
        UpdateEngine::UpdateOptions o;
        o.force = c.force;
        o.allowRestricted = c.allowRestricted;
        o.allowType7 = c.allowType7;
        EXPECT_EQ(ShouldUpdateImage(&device, &archive, o), c.expected);
    }
    // Without a session these calls report their failure as a returned code and do not throw.
    UpdateEngine e;
    std::vector<UpdateEngine::ImageInfo> images, script;
    UpdateEngine::UpdateOptions o;
    EXPECT_EQ(e.BuildUpdateScript(images, script, o).code, kUUE_NoSession);
    EXPECT_EQ(e.EndSession().code, kUUE_Failed);
}

TEST_F(Fixture, WholeSessionWritesEveryImage)
{
    // Device images 0..2; image 2 demands an update (status 4) and goes
    // first although its archive version is older.
    server.addImage(deviceImage(0, 0x01000000));
    server.addImage(deviceImage(0, 0x01000000, 4));
    server.addImage(deviceImage(4, 0x05000000, 1));
    const auto w0 = counting(300), w1 = counting(70, 7), w2 = counting(5, 3);
    IaNode node;
    // Images 0 and 1 are one version newer than the device's, so they qualify without force. Image
    // 2 goes from 0x05000000 back to 0x01000000 and can pass only because of its status.
    node.images = {archiveImage(0, 0x01000001, w0), archiveImage(1, 0x01000001, w1, 4),
                   archiveImage(2, 0x01000000, w2, 1)};
    node.images[0].flags = 0x10;
    // With force left on, the older image 2 would be accepted anyway and its status would prove
    // nothing.
    options.force = false;
    options.requestFlag = true;
    options.maxChunkBytes = 512;
    server.config().timeoutChunk = 1500;

    EXPECT_EQ(run(buildImageArchive({node})), kUUE_Success);
    stopDevice();

    EXPECT_EQ(server.image(0).flash, littleEndianWords(w0, 2));
    EXPECT_EQ(server.image(1).flash, littleEndianWords(w1, 4));
    EXPECT_EQ(server.image(2).flash, littleEndianWords(w2, 1));
    EXPECT_TRUE(server.errors().empty());
    EXPECT_EQ(server.exitCount(), 1u);

    const auto hs = server.handshakes();
    ASSERT_EQ(hs.size(), 3u);
    // Only the image that demands an update moves to the front; images 0 and 1 keep their order
    // behind it.
    EXPECT_EQ(hs[0].imageId, 2u);
    EXPECT_EQ(hs[1].imageId, 0u);
    // The archive's own flags, 0x10, are kept and requestFlag adds bit 0x1.
    EXPECT_EQ(hs[1].flags, 0x11u);
    EXPECT_EQ(hs[1].wordCount, 300u);
    EXPECT_EQ(hs[1].handshake1, 0x100u);
    EXPECT_EQ(hs[1].handshake2, 0x200u);
    EXPECT_EQ(hs[2].imageId, 1u);

    // 512 bytes of 2-byte words: chunks of 128, 128 and 44 words for image 0;
    // 4-byte words: 128 words, so image 1 fits in one chunk.
    EXPECT_EQ(server.chunkWords(), (std::vector<uint32_t>{5, 128, 128, 44, 70}));
    // Numbering restarts with each image: 0 for image 2, then 0, 1, 2 for image 0, then 0 for
    // image 1.
    EXPECT_EQ(server.chunkIndexes(), (std::vector<uint32_t>{0, 0, 1, 2, 0}));
    // The first number is the position in the script and not the image identifier, so image 2 is
    // reported as task 0.
    EXPECT_EQ(progress.tasks, (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}}));
}

TEST_F(Fixture, ProgressRunsFromZeroToOne)
{
    server.addImage(deviceImage(0, 0));
    IaNode node;
    node.images = {archiveImage(0, 1, counting(300))};
    EXPECT_EQ(run(buildImageArchive({node})), kUUE_Success);

    // Calls marked finished are left out, because they count something other than words, such as
    // the {0, 1, true} that comes before the first chunk.
    std::vector<double> fractions;
    for (const auto& c : progress.calls)
        if (!c.finished)
            fractions.push_back(static_cast<double>(c.done) / c.total);
    // One call precedes the first chunk and one follows each chunk. With 300 words sent as 128,
    // 128 and 44, the fractions are 0, 128/300, 256/300 and 1.
    ASSERT_EQ(fractions.size(), 4u);
    EXPECT_DOUBLE_EQ(fractions.front(), 0.0);
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(progress.messages.front(), "Preparing update");
    EXPECT_EQ(progress.messages.back(), "Ending update");
    EXPECT_NE(std::find(progress.messages.begin(), progress.messages.end(), "constraints.maxChunkSize 128, 256\n"),
              progress.messages.end());
    EXPECT_NE(std::find(progress.messages.begin(), progress.messages.end(), "Sending update, 300 words\n"),
              progress.messages.end());
}

TEST_F(Fixture, ChunkSizes)
{
    struct Case {
        const char* name;
        int maxChunkBytes;
        uint32_t deviceMax, wish, words;
        std::vector<uint32_t> expected;
    };
    // Words are 4 bytes here, so 512 bytes allow 128 words, and the smaller of that and the
    // device's maximum sets the chunk size. A wish comes back with the answer to a chunk, so it
    // can only shape the following ones: 200 words go as 128, four times 16, and 8. A wish of 0
    // changes nothing.
    const Case cases[] = {
        {"device maximum 64", 512, 64, 0, 130, {64, 64, 2}},
        {"device maximum 1000", 512, 1000, 0, 300, {128, 128, 44}},
        {"device wishes 16", 512, 1000, 16, 200, {128, 16, 16, 16, 16, 8}},
        {"wish after the first chunk", 64, 1000, 5, 40, {16, 5, 5, 5, 5, 4}},
        {"zero words", 512, 64, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimMemoryStream p(2000);
        SimUpdateConfig cfg;
        cfg.maxChunkWords = c.deviceMax;
        cfg.chunkWish = c.wish;
        SimUpdateServer dev(cfg);
        dev.addImage(deviceImage(0, 0, 4));
        IaNode node;
        node.images = {archiveImage(0, 1, counting(c.words), 4)};
        ImageArchive archive = parse(buildImageArchive({node}));
        dev.start(p.deviceEnd());
        // Force is left at its default; the image qualifies because version 1 is newer than the
        // device's 0.
        UpdateEngine::UpdateOptions o;
        o.maxChunkBytes = c.maxChunkBytes;
        IOStreamUpdateEngine e;
        // The progress sink is optional, and a null one must not disturb the session.
        EXPECT_EQ(e.DoUpdates(archive, p.hostEnd(), o, nullptr).code, kUUE_Success);
        p.close();
        dev.join();
        EXPECT_EQ(dev.chunkWords(), c.expected);
        EXPECT_EQ(dev.image(0).flash, littleEndianWords(counting(c.words), 4));
        // This holds for the row with zero words too: no chunk is sent, yet the update is begun
        // and ended and counts as done.
        EXPECT_EQ(dev.image(0).updates, 1u);
    }
}

TEST_F(Fixture, ChunksFitTheElementBufferCount)
{
    // A chunk's words travel as an element buffer of at most 65535 elements;
    // a larger chunk would lose its tail on the wire.
    server.config().sizeWidth = 4;
    server.config().maxChunkWords = 100000;
    server.addImage(deviceImage(0, 0, 1));
    // Host and device both allow more than the 70000 one-byte words at once, 1048576 and 100000,
    // so the element count is the only limit left to split them, into 65535 and 4465.
    options.maxChunkBytes = 1 << 20;
    const auto words = counting(70000);
    IaNode node;
    node.images = {archiveImage(0, 1, words, 1)};
    EXPECT_EQ(run(buildImageArchive({node})), kUUE_Success);
    stopDevice();
    EXPECT_EQ(server.chunkWords(), (std::vector<uint32_t>{65535, 4465}));
    EXPECT_EQ(server.image(0).flash, littleEndianWords(words, 1));
    EXPECT_TRUE(server.errors().empty());
}

TEST_F(Fixture, NoChunkWordsFailsOnTheFirstRead)
{
    // With a maximum of 0 there is no chunk size that could carry the 10 words, so the session has
    // to fail instead of looping without progress.
    server.config().maxChunkWords = 0;
    server.addImage(deviceImage(0, 0));
    IaNode node;
    node.images = {archiveImage(0, 1, counting(10))};
    std::string what;
    EXPECT_EQ(run(buildImageArchive({node}), &what), kUUE_Failed);
    EXPECT_EQ(what, "Stream read failed (error)");
    stopDevice();
    EXPECT_EQ(server.exitCount(), 0u); // a failed session gets no ExitUpdateMode
}

TEST_F(Fixture, SessionFailures)
{
    // Each row changes one behaviour of an otherwise normal device. A null text means that the
    // wording is not compared, though some text is still required.
    struct Case {
        const char* name;
        std::function<void(SimUpdateConfig&)> configure;
        int32_t code;
        const char* what;
    };
    const Case cases[] = {
        {"device reports no images", [](SimUpdateConfig& c) { c.announcedImages = 0; }, kUUE_Failed, nullptr},
        {"unsupported width twice", [](SimUpdateConfig& c) { c.badProtocolAnswers = 2; }, kUUE_NotSupported,
         nullptr},
        {"protocol version 2", [](SimUpdateConfig& c) { c.version = 2; }, kUUE_NotSupported, nullptr},
        {"handshake refused", [](SimUpdateConfig& c) { c.refuseHandshake = true; }, kUUE_Cancelled, nullptr},
        {"odd handshake answer", [](SimUpdateConfig& c) { c.oddHandshakeAnswer = 2; }, kUUE_Failed, nullptr},
        {"enter update mode fails",
         [](SimUpdateConfig& c) {
             // Command 2 enters update mode. The device's own result, -9, is not passed on as the
             // code; the host reports kUUE_DeviceFailed and keeps the negative value in the
             // exception.
             c.failCommand = 2;
             c.failResult = -9;
         },
         kUUE_DeviceFailed, nullptr},
        {"begin fails", [](SimUpdateConfig& c) { c.failCommand = 6; }, kUUE_DeviceFailed, nullptr},
        {"second chunk fails",
         [](SimUpdateConfig& c) {
             // Command 7 carries a chunk and failChunk counts from 0, so 1 selects the second of
             // the three chunks that 300 words make.
             c.failCommand = 7;
             c.failChunk = 1;
         },
         kUUE_DeviceFailed, nullptr},
        {"end fails", [](SimUpdateConfig& c) { c.failCommand = 9; }, kUUE_DeviceFailed, nullptr},
        {"device stops answering", [](SimUpdateConfig& c) { c.stopAfterCommands = 4; }, kUUE_StreamFailed,
         nullptr},
        {"2^32-1 images",
         [](SimUpdateConfig& c) {
             // The count needs the wider value field, as 0xFFFFFFFF does not fit in fewer than 4
             // bytes.
             c.valueWidth = 4;
             c.announcedImages = 0xFFFFFFFFll;
         },
         kUUE_Failed, "Device reports more images than it can hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimMemoryStream p(200);
        SimUpdateConfig cfg;
        c.configure(cfg);
        SimUpdateServer dev(cfg);
        dev.addImage(deviceImage(0, 0));
        IaNode node;
        node.images = {archiveImage(0, 1, counting(300))};
        ImageArchive archive = parse(buildImageArchive({node}));
        dev.start(p.deviceEnd());
        UpdateEngine::UpdateOptions o;
        IOStreamUpdateEngine e;
        Progress prog;
        int32_t code = 0;
        // Filled only by a handler below, so the later check for a non-empty text also proves that
        // the failure was thrown and not returned.
        std::string what;
        try {
            e.DoUpdates(archive, p.hostEnd(), o, &prog);
        } catch (const UUEResultEx& r) {
            code = r.code;
            what = r.text();
        } catch (const DeviceException& d) {
            code = d.code();
            what = d.what();
            // A device failure must still carry the device's negative result next to the host's
            // code.
            EXPECT_LT(d.deviceResult(), 0);
        } catch (const UpdateException& u) {
            code = u.code();
            what = u.what();
        }
        p.close();
        dev.join();
        EXPECT_EQ(code, c.code);
        EXPECT_FALSE(what.empty());
        if (c.what) {
            EXPECT_EQ(what, c.what);
        }
        EXPECT_EQ(dev.exitCount(), 0u);
    }
}

TEST_F(Fixture, UnsupportedWidthOnceThenAccepted)
{
    server.config().badProtocolAnswers = 1;
    server.addImage(deviceImage(0, 0));
    IaNode node;
    node.images = {archiveImage(0, 1, counting(3))};
    EXPECT_EQ(run(buildImageArchive({node})), kUUE_Success);
    stopDevice();
    // Command 1 is the protocol query. One unsupported answer makes the host ask again; a second
    // one in a row ends the session with kUUE_NotSupported, as the failure table above expects.
    EXPECT_EQ(server.commands()[0], 1u);
    EXPECT_EQ(server.commands()[1], 1u);
    EXPECT_EQ(server.image(0).updates, 1u);
}

TEST_F(Fixture, LargeDictionariesAreBounded)
{
    // The device announces and sends 65535 capabilities: accepted.
    server.config().sizeWidth = 4;
    server.config().valueWidth = 4;
    // 65535 entries are the most the host accepts in one reply; the next test shows 65536 being
    // refused.
    server.config().capabilitiesAnnounced = 0xFFFF;
    server.config().capabilitiesSent = 0xFFFF;
    server.addImage(deviceImage(0, 0));
    IaNode node;
    node.images = {archiveImage(0, 1, counting(10))};
    EXPECT_EQ(run(buildImageArchive({node})), kUUE_Success);
    stopDevice();
    EXPECT_EQ(server.image(0).flash, littleEndianWords(counting(10), 2));
}

TEST(UpdateSessionLimits, DictionaryPastTheCapIsAClearFailure)
{
    // 2^32-1 or 65536 announced capabilities: refused at once with a text
    // that says so, instead of a decoder reading leftovers until it times out.
    for (uint32_t announced : {0xFFFFFFFFu, 0x10000u}) {
        SimMemoryStream pipe(2000);
        SimUpdateServer server;
        server.config().sizeWidth = 4;
        server.config().valueWidth = 4;
        server.config().capabilitiesAnnounced = announced;
        // For the first count the device sends far fewer entries than it announces, so a host that
        // believed the number would wait for data that does not come.
        server.config().capabilitiesSent = 0x10000;
        server.addImage(deviceImage(0, 0));
        IaNode node;
        node.images = {archiveImage(0, 1, counting(10))};
        ImageArchive archive = parse(buildImageArchive({node}));
        server.start(pipe.deviceEnd());
        IOStreamUpdateEngine engine;
        UpdateEngine::UpdateOptions options;
        options.force = true;
        const auto begun = std::chrono::steady_clock::now();
        std::string what;
        int32_t code = 0;
        try {
            engine.DoUpdates(archive, pipe.hostEnd(), options, nullptr);
        } catch (const UpdateException& e) {
            code = e.code();
            what = e.what();
        }
        // The time limit separates a refusal based on the announced count from a failure that
        // appears only after waiting on the stream.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1500));
        EXPECT_EQ(code, kUUE_StreamFailed);
        EXPECT_EQ(what, "The device's reply is larger than the host accepts");
        pipe.close();
        server.join();
        EXPECT_TRUE(server.image(0).flash.empty());
    }
}

TEST(UpdateSessionLimits, ImageCacheHasAnOverallBound)
{
    // Many images, each with a full metadata dictionary: every reply is
    // within its own cap, but together they pass the session's bound.
    SimMemoryStream pipe(5000);
    SimUpdateServer server;
    server.config().sizeWidth = 4;
    server.config().valueWidth = 4;
    SimUpdateImage big = deviceImage(0, 0);
    // Fills each image's dictionary to exactly the largest size accepted in a single reply, so the
    // cap per reply cannot be what stops the session.
    for (uint32_t k = 0; k < 0xFFFF; ++k)
        big.metadata[k] = {1, k};
    // Rounding down and adding one gives the smallest number of images whose entries exceed the
    // bound. A bound of 1000000, for example, would give 15 + 1 = 16 images with 1048560 entries.
    const unsigned long images = UpdateEngine::kMaxCachedEntries / 0xFFFF + 1;
    for (unsigned long i = 0; i < images; ++i)
        server.addImage(big);
    IaNode node;
    // The archive names image 0 alone, yet the bound is reached, since the host collects
    // information on the device's other images as well.
    node.images = {archiveImage(0, 1, counting(10))};
    ImageArchive archive = parse(buildImageArchive({node}));
    server.start(pipe.deviceEnd());
    IOStreamUpdateEngine engine;
    UpdateEngine::UpdateOptions options;
    options.force = true;
    std::string what;
    int32_t code = 0;
    try {
        engine.DoUpdates(archive, pipe.hostEnd(), options, nullptr);
    } catch (const UpdateException& e) {
        code = e.code();
        what = e.what();
    }
    EXPECT_EQ(code, kUUE_Failed);
    EXPECT_EQ(what, "Device reports more image information than the host accepts");
    pipe.close();
    server.join();
    EXPECT_TRUE(server.handshakes().empty());
}

TEST_F(Fixture, UnknownImageGivesOne)
{
    server.addImage(deviceImage(0, 0));
    IaNode node;
    // The device has no image 9. Image 0 is still written, and the session ends with a success
    // code of its own kind that tells the caller something was skipped.
    node.images = {archiveImage(0, 1, counting(3)), archiveImage(9, 1, counting(3))};
    EXPECT_EQ(run(buildImageArchive({node})), kUUE_SuccessUnknownImages);
}

TEST(UpdateScript, RulesOverAWholeSession)
{
    // Device images: 0 status 3, 1 newer than the archive, 2 status 5 and
    // newer, 3 restricted, 4 of type 7.
    auto runWith = [](UpdateEngine::UpdateOptions o) {
        SimMemoryStream p(2000);
        auto dev = std::make_unique<SimUpdateServer>();
        dev->addImage(deviceImage(3, 0));
        dev->addImage(deviceImage(0, 0x02000000));
        dev->addImage(deviceImage(5, 0x02000000));
        dev->addImage(deviceImage(0, 0, 2, 1, true));
        dev->addImage(deviceImage(0, 0, 2, 7));
        IaNode node;
        // Each image gets its own length, 3 to 7 words, so data written to the wrong image cannot
        // pass the flash comparison.
        for (uint32_t id = 0; id < 5; ++id)
            node.images.push_back(archiveImage(id, 0x01000000, counting(3 + id)));
        ImageArchive archive = parse(buildImageArchive({node}));
        dev->start(p.deviceEnd());
        IOStreamUpdateEngine e;
        EXPECT_EQ(e.DoUpdates(archive, p.hostEnd(), o, nullptr).code, kUUE_Success);
        p.close();
        dev->join();
        std::vector<unsigned int> written;
        for (const auto& h : dev->handshakes())
            written.push_back(h.imageId);
        for (unsigned int id : written)
            EXPECT_EQ(dev->image(id).flash, littleEndianWords(counting(3 + id), 2));
        return written;
    };
    // With default options just image 2 is left: its status 5 outweighs the version, while the
    // others fail on status, age, restriction and type.
    UpdateEngine::UpdateOptions strict;
    EXPECT_EQ(runWith(strict), (std::vector<unsigned int>{2}));
    UpdateEngine::UpdateOptions all;
    all.force = true;
    all.allowRestricted = true;
    all.allowType7 = true;
    // Image 2 leads and the rest follow in device order. Image 0 stays out even now, because no
    // option overrides status 3.
    EXPECT_EQ(runWith(all), (std::vector<unsigned int>{2, 1, 3, 4}));
    UpdateEngine::UpdateOptions forced;
    forced.force = true;
    // Force settles only the question of age, which adds image 1; restricted images and type 7
    // need their own options.
    EXPECT_EQ(runWith(forced), (std::vector<unsigned int>{2, 1}));
}

TEST_F(Fixture, CancelBetweenImages)
{
    server.addImage(deviceImage(0, 0));
    server.addImage(deviceImage(0, 0));
    IaNode node;
    node.images = {archiveImage(0, 1, counting(20)), archiveImage(1, 1, counting(20))};
    // Another thread's cancel lands while the first image is written.
    progress.onTask = [&](int index) {
        if (index == 0) {
            // Joining inside the callback guarantees that the cancel is registered before work on
            // image 0 goes on. That image is nevertheless completed, and the session stops before
            // image 1.
            std::thread t([&] { engine.Cancel(); });
            t.join();
        }
    };
    std::string what;
    EXPECT_EQ(run(buildImageArchive({node}), &what), kUUE_Cancelled);
    EXPECT_EQ(what, "Update cancelled");
    stopDevice();
    EXPECT_EQ(server.image(0).updates, 1u);
    EXPECT_EQ(server.image(1).updates, 0u);
    EXPECT_EQ(server.exitCount(), 0u);

    // The flag belongs to that update: another engine runs unaffected.
    SimMemoryStream p(2000);
    SimUpdateServer dev;
    dev.addImage(deviceImage(0, 0));
    dev.start(p.deviceEnd());
    ImageArchive archive = parse(buildImageArchive({node}));
    IOStreamUpdateEngine other;
    UpdateEngine::UpdateOptions o;
    // This device holds image 0 only, while the archive also names image 1, hence the code for
    // unknown images.
    EXPECT_EQ(other.DoUpdates(archive, p.hostEnd(), o, nullptr).code, kUUE_SuccessUnknownImages);
    p.close();
    dev.join();
}

TEST_F(Fixture, CancelAfterAChunkStopsBeforeItsResultIsJudged)
{
    // The device fails the first chunk, but the cancel is seen first.
    server.config().failCommand = 7;
    server.config().failChunk = 0;
    server.addImage(deviceImage(0, 0));
    IaNode node;
    node.images = {archiveImage(0, 1, counting(300))};
    progress.cancelAfterCalls = 3; // {0,1,true}, {0,300,false}, then the first chunk
    // The third progress call comes once the first chunk has been sent, when the device's failing
    // result is already there. Judging that result before polling for a cancel would end in
    // kUUE_DeviceFailed instead.
    EXPECT_EQ(run(buildImageArchive({node})), kUUE_Cancelled);
    stopDevice();
    EXPECT_EQ(server.chunkWords().size(), 1u);
}

TEST_F(Fixture, MultiNodeArchive)
{
    server.addImage(deviceImage(0, 0));
    server.addImage(deviceImage(0, 0, 4));
    IaNode first, second;
    first.images = {archiveImage(0, 1, counting(200))};
    // Image 0 appears in both nodes with different lengths and contents, 200 words and then 33, so
    // its final flash shows which session wrote last.
    second.images = {archiveImage(1, 1, counting(90, 5), 4), archiveImage(0, 2, counting(33, 9))};
    EXPECT_EQ(run(buildImageArchive({first, second})), kUUE_Success);
    stopDevice();
    // Each node is a session of its own, and the last write of image 0 wins.
    EXPECT_EQ(server.exitCount(), 2u);
    EXPECT_EQ(server.image(0).flash, littleEndianWords(counting(33, 9), 2));
    EXPECT_EQ(server.image(0).updates, 2u);
    EXPECT_EQ(server.image(1).flash, littleEndianWords(counting(90, 5), 4));
}

TEST_F(Fixture, EmptyArchiveAndBadImages)
{
    // The device starts with this call and keeps running, so the run further down talks to the
    // same thread.
    EXPECT_EQ(run({'N', 'r', 'I', 'A', 0, 0, 0, 2, 0, 0, 0, 0}), kUUE_Failed);

    server.addImage(deviceImage(0, 0, 2));
    server.addImage(deviceImage(0, 0, 4));
    {
        IaNode node;
        // Image 0 has 2-byte words on the device. Image 1 would match the archive's 4 bytes, but
        // images are paired by identifier and not by word size.
        node.images = {archiveImage(0, 1, counting(3), 4)};
        std::string what;
        EXPECT_EQ(run(buildImageArchive({node}), &what), kUUE_Failed);
        EXPECT_EQ(what, "Image word size mismatch");
    }
}

TEST_F(Fixture, EndSessionFailureReleasesTheDeviceOnce)
{
    // The device stops answering at ExitUpdateMode: EndSession fails after
    // the image was written, and the failure path must not delete again.
    server.addImage(deviceImage(0, 0));
    IaNode node;
    node.images = {archiveImage(0, 1, counting(3))};
    // 1, 3, 2, 4, 5, 6, 7, 9 answered, then 10 unanswered.
    server.config().stopAfterCommands = 8;
    SimMemoryStream quick(200);
    // Started directly on a separate stream, which leaves started false; the test therefore closes
    // and joins by itself.
    server.start(quick.deviceEnd());
    ImageArchive archive = parse(buildImageArchive({node}));
    int32_t code = 0;
    try {
        engine.DoUpdates(archive, quick.hostEnd(), options, nullptr);
    } catch (const UUEResultEx& r) {
        code = r.code;
        EXPECT_NE(r.message, nullptr);
    }
    EXPECT_EQ(code, kUUE_StreamFailed);
    quick.close();
    server.join();
    // The image was complete before the session failed, so it still counts as updated once.
    EXPECT_EQ(server.image(0).updates, 1u);
}

TEST_F(Fixture, WordSizeZeroIsRefusedBeforeTheHandshake)
{
    // Device and archive agree on a word size of 0 (an archive of 0 words).
    server.addImage(deviceImage(0, 0, 0));
    // Put together by hand instead of being parsed from bytes, with the archive owning the node
    // and the node owning the image.
    ImageArchive archive;
    auto node = std::make_unique<ImageArchive::Node>();
    auto image = std::make_unique<ImageArchive::Image>();
    // Equal sizes get past the mismatch check, so the refusal must come from a separate check that
    // the size is usable at all.
    image->wordSize = 0;
    node->images.push_back(std::move(image));
    archive.nodes.push_back(std::move(node));
    startDevice();
    std::string what;
    try {
        engine.DoUpdates(archive, pipe.hostEnd(), options, nullptr);
    } catch (const UpdateException& e) {
        what = e.what();
        EXPECT_EQ(e.code(), kUUE_Failed);
    }
    EXPECT_EQ(what, "Image word size not supported");
    stopDevice();
    EXPECT_TRUE(server.handshakes().empty());
}

TEST_F(Fixture, RunsOverAStreamThatReturnsZero)
{
    // The second argument is the only difference from the fixture's stream, and the same 300 words
    // must reach flash over either kind.
    SimMemoryStream control(2000, false);
    server.addImage(deviceImage(0, 0));
    server.start(control.deviceEnd());
    IaNode node;
    node.images = {archiveImage(0, 1, counting(300))};
    ImageArchive archive = parse(buildImageArchive({node}));
    EXPECT_EQ(engine.DoUpdates(archive, control.hostEnd(), options, nullptr).code, kUUE_Success);
    control.close();
    server.join();
    EXPECT_EQ(server.image(0).flash, littleEndianWords(counting(300), 2));
}

TEST_F(Fixture, NothingWrittenIsAFailureThatSaysWhy)
{
    // A script that writes no image must not end as a finished update: the
    // session fails with the reason, and the device is let out of update
    // mode, untouched and usable.
    struct Case {
        const char* name;
        SimUpdateImage device;
        uint32_t archiveId, archiveVersion;
        bool force, allowRestricted, allowType7;
        const char* why;
    };
    // Options are chosen so that one rule alone blocks each image: the restricted row is forced,
    // and the type 7 row is forced with restricted images allowed. The reason in the text can then
    // come from that rule only.
    const Case cases[] = {
        {"unknown", deviceImage(0, 0), 9, 1, true, false, false,
         "No image written: the device has no image of the archive's identifiers"},
        {"status 3", deviceImage(3, 0), 0, 1, true, true, true, "No image written: the device's image is in status 3"},
        {"older", deviceImage(0, 0x02000000), 0, 0x01000000, false, false, false,
         "No image written: the archive's image is older than the device's"},
        {"restricted", deviceImage(0, 0, 2, 1, true), 0, 1, true, false, false,
         "No image written: the device's image is restricted"},
        {"type 7", deviceImage(0, 0, 2, 7), 0, 1, true, true, false, "No image written: the device's image is of type 7"},
    };
    for (const Case& c : cases) {
        SimMemoryStream p(2000);
        SimUpdateServer dev;
        dev.addImage(c.device);
        IaNode node;
        node.images = {archiveImage(c.archiveId, c.archiveVersion, counting(5))};
        ImageArchive archive = parse(buildImageArchive({node}));
        dev.start(p.deviceEnd());
        UpdateEngine::UpdateOptions o;
        o.force = c.force;
        o.allowRestricted = c.allowRestricted;
        o.allowType7 = c.allowType7;
        IOStreamUpdateEngine e;
        int32_t code = 0;
        std::string what;
        try {
            // The returned code is kept as well, so a session that wrongly ended as a success
            // would fail the comparison below.
            code = e.DoUpdates(archive, p.hostEnd(), o, nullptr).code;
        } catch (const UpdateException& ex) {
            code = ex.code();
            what = ex.what();
        }
        EXPECT_EQ(code, kUUE_Failed) << c.name;
        EXPECT_EQ(what, c.why) << c.name;
        p.close();
        dev.join();
        EXPECT_TRUE(dev.handshakes().empty()) << c.name;
        // Other failed sessions leave without ExitUpdateMode; here the exchange itself went well,
        // so the device gets its one exit.
        EXPECT_EQ(dev.exitCount(), 1u) << c.name;
        EXPECT_TRUE(dev.errors().empty()) << c.name;
    }
}

TEST_F(Fixture, DeviceSpeakingAnotherWidthNeverSucceedsEmpty)
{
    // The device announces widths 1 and 1 but answers in 4 and 4 (or the
    // reverse): whatever the host makes of its replies, the session must
    // not end as a success that wrote nothing.
    const uint8_t widths[][4] = {{4, 4, 1, 1}, {1, 1, 4, 4}, {2, 1, 2, 4}};
    for (const auto& w : widths) {
        SimMemoryStream p(300);
        SimUpdateServer dev;
        dev.config().sizeWidth = w[0];
        dev.config().valueWidth = w[1];
        dev.config().announcedSizeWidth = w[2];
        dev.config().announcedValueWidth = w[3];
        dev.addImage(deviceImage(0, 0));
        dev.addImage(deviceImage(0, 0));
        IaNode node;
        node.images = {archiveImage(0, 1, counting(40)), archiveImage(1, 1, counting(40))};
        ImageArchive archive = parse(buildImageArchive({node}));
        dev.start(p.deviceEnd());
        UpdateEngine::UpdateOptions o;
        o.force = true;
        IOStreamUpdateEngine e;
        int32_t code = 0;
        try {
            code = e.DoUpdates(archive, p.hostEnd(), o, nullptr).code;
        } catch (const UpdateException& ex) {
            code = ex.code();
        } catch (const UUEResultEx& ex) {
            code = ex.code;
        }
        p.close();
        dev.join();
        bool written = dev.image(0).updates > 0 || dev.image(1).updates > 0;
        // A session that did write an image may end either way; what is ruled out is a
        // non-negative code with both images untouched.
        if (!written) {
            EXPECT_LT(code, 0) << int(w[0]) << int(w[1]) << int(w[2]) << int(w[3]);
        }
    }
}

TEST(SimUpdateServer, ChecksChunkSumsAndIndexes)
{
    SimMemoryStream p(2000);
    SimUpdateServer dev;
    dev.addImage(deviceImage(0, 0));
    dev.start(p.deviceEnd());
    // Commands are issued one by one without the engine, which lets the test send chunks with
    // wrong sums or indexes.
    UpdateDevice host(p.hostEnd());
    ProtocolInfo info;
    ASSERT_EQ(host.QueryUpdateProtocolInfo(info).code, kUUE_Success);
    DeviceResult r = 0;
    ASSERT_EQ(host.EnterUpdateMode(r).code, kUUE_Success);
    UpdateParameters params;
    // Six words are promised but only three will be accepted, which sets up the failure at the
    // end.
    params.wordCount = 6;
    UpdateConstraints c;
    ASSERT_EQ(host.UpdateHandshake(params, c).code, kUUE_Success);
    ASSERT_EQ(host.BeginUpdate(r).code, kUUE_Success);

    const uint16_t words[3] = {1, 2, 3};
    // Two outcomes are kept apart: the call's own code says that the exchange worked, and the
    // returned result is the device's verdict on the chunk.
    auto send = [&](unsigned int index, unsigned int sum, unsigned int fletcher) {
        UpdateChunk chunk;
        chunk.header = {index, 3, sum, fletcher};
        chunk.words.data = words;
        chunk.words.elementSize = 2;
        DeviceResult result = 0;
        unsigned int wish = 0;
        EXPECT_EQ(host.WriteUpdateChunk(chunk, result, wish).code, kUUE_Success);
        return result;
    };
    EXPECT_EQ(send(0, 7, 10), -4);  // wrong sum
    EXPECT_EQ(send(0, 6, 11), -4);  // wrong fletcher
    EXPECT_EQ(send(1, 6, 10), -6);  // out of order
    // Index 0 is still the expected one, because a rejected chunk does not move the device
    // forward.
    EXPECT_EQ(send(0, 6, 10), 0);
    ASSERT_EQ(host.EndUpdate(r).code, kUUE_Success);
    EXPECT_EQ(r, -8); // three of six words
    p.close();
    dev.join();
    // Three rejected chunks and the incomplete end make four, and the image does not count as
    // updated.
    EXPECT_EQ(dev.errors().size(), 4u);
    EXPECT_EQ(dev.image(0).updates, 0u);
}
