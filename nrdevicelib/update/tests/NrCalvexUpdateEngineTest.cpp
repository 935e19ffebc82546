/*
 * Runs the USB control port update engine against a simulated update server over an in-memory
 * pipe. The engine gets its control interface from a test port, and that interface turns stream
 * requests into reads and writes on the pipe's host end while the server answers at the device
 * end. The engine works on a thread of its own, so a listener collects states and progress under a
 * lock and lets the test wait for the final state. Tests then compare the server's flash, the
 * recorded requests and the trace on stderr. The server must be running before an archive that
 * opens a session is started, and the pipe is closed before the server is joined.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "NrCalvexUsbControlPortUpdateEngine.h"
#include "NrMsgPort.h"
#include "NrUsbControlEndpointItf.h"
#include "SimMemoryStream.h"
#include "SimUpdateServer.h"
#include "UpdateTestSupport.h"

namespace {

// The product the engine is built for. Archives that carry another id, such as 0x200004 or
// 0x200001, must be refused.
constexpr uint32_t kProduct = 0x200003;

struct Request {
    unsigned char request;
    NrUsbControlTransferDirection direction;
    unsigned short value, index;
    unsigned long length;
};

// The control interface of a port: request 0x68 carries the stream to a
// simulated device behind an in-memory pipe; failAfter requests it fails.
class PipeControl : public NrUsbControlEndpointItf {
public:
    explicit PipeControl(SimMemoryStream& pipe) : fPipe(pipe) {}
    int open() override { return 0; }
    int close() override { return 0; }
    int write(void*, unsigned long&) override { return 0; }
    int read(void*, unsigned long&) override { return 0; }
    int ControlRequest(unsigned char request, NrUsbControlTransferRequestType, NrUsbControlTransferDirection direction,
                       NrUsbControlTransferRecipient, unsigned short value, unsigned short index, void* data,
                       unsigned long& length) override
    {
        {
            // The inner block releases the lock before the pipe is used. A read may wait for the
            // device, and requests() must not have to wait with it.
            std::lock_guard<std::mutex> hold(fLock);
            fRequests.push_back(Request{request, direction, value, index, length});
            // The request is already counted here, so with failAfter at 5 five requests go through
            // and the sixth fails, as do those after it. A negative value switches this off.
            if (failAfter >= 0 && static_cast<long>(fRequests.size()) > failAfter)
                return kNrUsbControlNoDevice;
        }
        // Other requests fail but stay in the record, so a test that checks the recorded numbers
        // will still notice them.
        if (request != 0x68)
            return kNrUsbControlNoDevice;
        IOStream* s = fPipe.hostEnd();
        int r = direction == kNrUsbDirectionDeviceToHost ? s->ops->read(s, data, static_cast<unsigned>(length))
                                                         : s->ops->write(s, data, static_cast<unsigned>(length));
        return r < 0 ? kNrUsbControlNoDevice : 0;
    }
    uint16_t vendorId() override { return 0x0E41; }
    uint16_t productId() override { return 0x5062; }
    int initialize(NrPlatformObject*) override { return 0; }

    // Returns a copy made under the lock, so a test can walk through it while the engine may still
    // be adding requests.
    std::vector<Request> requests()
    {
        std::lock_guard<std::mutex> hold(fLock);
        return fRequests;
    }
    // Set it before the update starts, because the engine's thread reads it during requests.
    long failAfter = -1;

private:
    SimMemoryStream& fPipe;
    std::mutex fLock;
    std::vector<Request> fRequests;
};

// The link between engine and test: the engine asks the port for its underlying port and talks to
// whatever it gets. The pointer passes as void*, so the type is an agreement between both sides
// that the compiler cannot check.
class PipePort : public NrMsgPort {
public:
    explicit PipePort(PipeControl* control) : NrMsgPort(kUpdateMode, 0, 4000, 1000), fControl(control) {}
    void* getUnderlyingPort() override { return fControl; }

private:
    PipeControl* fControl;
};

// Receives the engine's calls on the engine's thread. The two vectors are public and read without
// the lock, so tests look at them after the update has ended.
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
    // Looks at the last recorded state, so it returns at once if the end came before the call. It
    // does the same if an old end is still recorded, which is why a listener used for several runs
    // must have its states cleared. False means the time ran out.
    bool waitForEnd(unsigned ms = 10000)
    {
        std::unique_lock<std::mutex> hold(fLock);
        return fChanged.wait_for(hold, std::chrono::milliseconds(ms), [this] {
            return !states.empty() && (states.back() == kUpdateFailed || states.back() == kUpdateComplete);
        });
    }
    std::vector<UpdateEngineState> states;
    std::vector<float> progress;

private:
    std::mutex fLock;
    std::condition_variable fChanged;
};

// Gives 1, 38, 75 and so on, cut to 16 bits so that the values fit 2-byte words. As 37 is odd, no
// value repeats within 65536 words, and a chunk written to the wrong place shows up in the
// comparison.
std::vector<uint32_t> counting(size_t n, uint32_t start = 1)
{
    std::vector<uint32_t> w(n);
    for (size_t i = 0; i < n; ++i)
        w[i] = static_cast<uint32_t>((start + i * 37) & 0xFFFF);
    return w;
}

IaImage archiveImage(uint32_t id, std::vector<uint32_t> words, uint32_t wordSize = 2)
{
    IaImage i;
    i.identifier = id;
    i.version = 0x01000000;
    i.wordSize = wordSize;
    i.words = std::move(words);
    return i;
}

// A flash archive whose one descriptor covers an image archive placed
// after some leading bytes, as a real archive may hold it.
Bytes flashArchive(const Bytes& imageArchive, uint32_t productId = kProduct)
{
    FlashArchiveLayout layout;
    layout.productId = productId;
    // Because of these 16 bytes the image archive starts at offset 16, the value in the descriptor
    // below. An engine that ignored the offset would parse filler and fail.
    layout.data = Bytes(16, 0xEE);
    layout.data.insert(layout.data.end(), imageArchive.begin(), imageArchive.end());
    layout.descriptors = {{1, 0x01000000, 16, static_cast<uint32_t>(imageArchive.size())}};
    return buildFlashArchive(layout);
}

// One pipe, server, control, port and listener per test. Their order matters, since control refers
// to pipe and port points to control.
class CalvexEngineTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Close first: the server may be waiting for data on the pipe, and joining it before that
        // wait can end would hang the test.
        pipe.close();
        server.join();
    }

    // Runs an update to its end; the trace it left is returned.
    std::string run(const Bytes& archive)
    {
        // Started on the first run and kept for later ones, so a test may call run() repeatedly
        // against the same server.
        if (!serving) {
            server.start(pipe.deviceEnd());
            serving = true;
        }
        testing::internal::CaptureStderr();
        NrCalvexUsbControlPortUpdateEngine engine(kProduct);
        engine.setDelegate(&listener);
        EXPECT_EQ(0, engine.StartUpdate(&port, archive.data(), archive.size()));
        // The final state can reach the listener before the thread is done. Waiting for the engine
        // as well makes sure the trace is complete before the capture is closed.
        EXPECT_TRUE(listener.waitForEnd());
        EXPECT_TRUE(engine.waitForEnd(10000));
        return testing::internal::GetCapturedStderr();
    }

    SimMemoryStream pipe{2000, false};
    SimUpdateServer server;
    PipeControl control{pipe};
    PipePort port{&control};
    Listener listener;
    bool serving = false;
};

} // namespace

// The images differ in word size and length, 2000 bytes against 1200, yet each is one task of two.
// The first therefore ends at exactly one half of the progress, whatever its share of the bytes.
TEST_F(CalvexEngineTest, WritesEveryImageInPiecesAndReportsProgressToOne)
{
    SimUpdateImage four;
    four.wordSize = 4;
    server.addImage(SimUpdateImage());
    server.addImage(four);
    IaNode node;
    const auto w0 = counting(1000), w1 = counting(300, 5);
    node.images = {archiveImage(0, w0), archiveImage(1, w1, 4)};

    run(flashArchive(buildImageArchive({node})));

    EXPECT_EQ(listener.states, (std::vector<UpdateEngineState>{kUpdateStarted, kUpdateComplete}));
    EXPECT_EQ(server.image(0).flash, littleEndianWords(w0, 2));
    EXPECT_EQ(server.image(1).flash, littleEndianWords(w1, 4));
    EXPECT_TRUE(server.errors().empty());

    // 0 first, then rising through the first image's half to exactly 1.
    ASSERT_GE(listener.progress.size(), 4u);
    EXPECT_EQ(listener.progress.front(), 0.0f);
    EXPECT_EQ(listener.progress.back(), 1.0f);
    bool half = false;
    for (size_t i = 1; i < listener.progress.size(); ++i) {
        // Equal neighbours are allowed, since the end of one image and the start of the next give
        // the same fraction.
        EXPECT_GE(listener.progress[i], listener.progress[i - 1]);
        EXPECT_LE(listener.progress[i], 1.0f);
        half = half || listener.progress[i] == 0.5f;
    }
    EXPECT_TRUE(half);

    // Only the stream request, in pieces of at most 64 bytes.
    const auto requests = control.requests();
    ASSERT_FALSE(requests.empty());
    for (const Request& r : requests) {
        EXPECT_EQ(r.request, 0x68);
        EXPECT_EQ(r.value, 0);
        EXPECT_EQ(r.index, 0);
        EXPECT_GE(r.length, 1u);
        EXPECT_LE(r.length, 64u);
    }
}

TEST_F(CalvexEngineTest, ChunksOf512BytesTakeAtMost21RequestsPerKiB)
{
    // 256 words of 2 bytes make the 512-byte chunk, so 64 KiB take 128 chunks.
    server.config().maxChunkWords = 256;
    server.addImage(SimUpdateImage());
    IaNode node;
    const auto words = counting(32 * 1024); // 64 KiB of 2-byte words
    node.images = {archiveImage(0, words)};

    run(flashArchive(buildImageArchive({node})));

    EXPECT_EQ(listener.states, (std::vector<UpdateEngineState>{kUpdateStarted, kUpdateComplete}));
    EXPECT_EQ(server.image(0).flash, littleEndianWords(words, 2));
    // Per chunk: its header and 512 bytes gathered into nine OUT pieces,
    // its fixed-length reply in one IN request.
    const auto requests = control.requests();
    const double perKiB = static_cast<double>(requests.size()) / 64.0;
    // Nine OUT requests and one IN per chunk, two chunks per KiB, make 20, or 1280 for the whole
    // image. The limit of 21 leaves 64 requests for the rest of the session.
    EXPECT_LE(perKiB, 21.0);
    EXPECT_GE(perKiB, 20.0);
    for (const Request& r : requests)
        EXPECT_LE(r.length, 64u);
}

// The checks run on the engine's thread, so StartUpdate still returns 0 and the listener sees a
// start followed by a failure. The trace text tells which check refused the archive.
TEST_F(CalvexEngineTest, RefusesBadArchivesBeforeTheSession)
{
    IaNode node;
    node.images = {archiveImage(0, counting(20))};
    const Bytes ia = buildImageArchive({node});
    const uint32_t n = static_cast<uint32_t>(ia.size());

    FlashArchiveLayout two;
    two.productId = kProduct;
    two.data = ia;
    // Both descriptors are valid taken alone, so the number of them is the only reason to refuse.
    two.descriptors = {{1, 1, 0, n}, {1, 1, 0, n}};

    FlashArchiveLayout outside = two;
    // The length is right, but from offset 8 it reaches 8 bytes past the end of the data.
    outside.descriptors = {{1, 1, 8, n}};
    FlashArchiveLayout wraps = two;
    // In 32 bits 0xFFFFFFF0 + 0x20 comes to 0x10, which would seem to lie inside the image; the
    // end has to be worked out in a wider type or by subtraction.
    wraps.descriptors = {{1, 1, 0xFFFFFFF0u, 0x20}};
    FlashArchiveLayout noData = two;
    noData.descriptors = {{1, 1, 0, n}};
    noData.withData = false;
    FlashArchiveLayout emptyData = noData;
    // The data chunk exists but holds nothing, which has to be told apart from an absent chunk and
    // has its own trace.
    emptyData.withData = true;
    emptyData.data.clear();
    emptyData.descriptors = {{1, 1, 0, 0}};

    Bytes truncated = flashArchive(ia);
    truncated.resize(truncated.size() - 10);
    Bytes brokenIa = ia;
    brokenIa[0] = 'X';

    struct Case {
        const char* name;
        Bytes archive;
        const char* trace;
    };
    const Case cases[] = {
        {"another product", flashArchive(ia, 0x200004),
         "update-- supplied flash archive id 0x200004 is not for this product 0x200003\n"},
        {"no flash archive", Bytes(64, 0x5A), "update-- supplied flash archive id 0x0 is not for this product"},
        {"two descriptors", buildFlashArchive(two), "update-- incorrect number of flash images (2) in this archive\n"},
        {"descriptor outside the image", buildFlashArchive(outside), "lies outside the image"},
        {"descriptor past 4 GiB", buildFlashArchive(wraps), "lies outside the image"},
        {"no data chunk", buildFlashArchive(noData), "update-- Failed to get the chunk headers\n"},
        {"empty image", buildFlashArchive(emptyData), "update-- invalid image\n"},
        {"truncated archive", truncated, "update-- failed to get the image\n"},
        {"malformed image archive", flashArchive(brokenIa), "update-- Update FAILED, NrUUE::Exception "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, waitForEnd would find the previous case's failure and return before the
        // new run has ended.
        listener.states.clear();
        std::string trace = run(c.archive);
        EXPECT_EQ(listener.states, (std::vector<UpdateEngineState>{kUpdateStarted, kUpdateFailed}));
        EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
        EXPECT_NE(trace.find("update-- Update FAILED, "), std::string::npos);
    }
    // None of them reached the device.
    EXPECT_TRUE(control.requests().empty());
}

TEST_F(CalvexEngineTest, DeviceFailuresEndFailedWithTheirCode)
{
    IaNode node;
    node.images = {archiveImage(0, counting(400))};
    const Bytes archive = flashArchive(buildImageArchive({node}));
    // The last two members have defaults that suit the archive's 2-byte words, so only the rows
    // about word size and image status need to name them.
    struct Case {
        const char* name;
        std::function<void(SimUpdateConfig&)> configure;
        long failAfter;
        const char* trace;
        uint32_t deviceWordSize = 2;
        uint32_t deviceStatus = 0;
    };
    const Case cases[] = {
        {"no images", [](SimUpdateConfig& c) { c.announcedImages = 0; }, -1,
         "update-- Update FAILED, NrUUE::UUEResultEx -2147483648\n"},
        {"handshake refused", [](SimUpdateConfig& c) { c.refuseHandshake = true; }, -1,
         "update-- Update FAILED, NrUUE::Exception Update cancelled\n"},
        {"checksum failure",
         [](SimUpdateConfig& c) {
             c.failCommand = 7;
             c.failResult = -4;
         },
         -1, "update-- Update FAILED, "},
        {"control requests fail", [](SimUpdateConfig&) {}, 5, "update-- Update FAILED, "},
        {"word size mismatch", [](SimUpdateConfig&) {}, -1,
         "update-- Update FAILED, NrUUE::Exception Image word size mismatch\n", 4},
        {"nothing to write", [](SimUpdateConfig&) {}, -1,
         "update-- Update FAILED, NrUUE::Exception No image written: the device's image is in status 3\n", 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pipe and server for each case, because the faults belong to the server's
        // configuration and a broken session must not carry over.
        SimMemoryStream p(500, false);
        SimUpdateConfig cfg;
        c.configure(cfg);
        SimUpdateServer dev(cfg);
        SimUpdateImage image;
        image.wordSize = c.deviceWordSize;
        image.status = c.deviceStatus;
        dev.addImage(image);
        dev.start(p.deviceEnd());
        PipeControl ctl(p);
        ctl.failAfter = c.failAfter;
        PipePort prt(&ctl);
        Listener l;
        testing::internal::CaptureStderr();
        {
            NrCalvexUsbControlPortUpdateEngine engine(kProduct);
            engine.setDelegate(&l);
            ASSERT_EQ(0, engine.StartUpdate(&prt, archive.data(), archive.size()));
            EXPECT_TRUE(l.waitForEnd());
        } // the destructor waits for the thread
        std::string trace = testing::internal::GetCapturedStderr();
        p.close();
        dev.join();
        EXPECT_EQ(l.states, (std::vector<UpdateEngineState>{kUpdateStarted, kUpdateFailed}));
        EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
        // Holds for the late failures as well: a session broken off after data was sent must not
        // count as an update of the image.
        EXPECT_EQ(dev.image(0).updates, 0u);
    }
}

TEST_F(CalvexEngineTest, StartChecksItsArgumentsAndStartsOnce)
{
    // Made for another product, so the run that does start fails on the id without a session. That
    // is why this test needs no running server.
    const Bytes archive = flashArchive(buildImageArchive({IaNode()}), 0x200001);
    NrCalvexUsbControlPortUpdateEngine engine(kProduct);
    engine.setDelegate(&listener);
    EXPECT_EQ(-4, engine.StartUpdate(nullptr, archive.data(), archive.size()));
    EXPECT_EQ(-4, engine.StartUpdate(&port, nullptr, archive.size()));
    EXPECT_EQ(-4, engine.StartUpdate(&port, archive.data(), 0));
    // A refused start leaves no thread behind, so a wait of 0 ms already succeeds and the listener
    // has heard nothing.
    EXPECT_TRUE(engine.waitForEnd(0));
    EXPECT_TRUE(listener.states.empty());
    EXPECT_EQ(-3, engine.CancelUpdate());
    EXPECT_EQ(-3, engine.FinishUpdate());
    EXPECT_EQ(-3, engine.CleanupUpdate());

    // A second start while the first one's thread runs is refused.
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, engine.StartUpdate(&port, archive.data(), archive.size()));
    EXPECT_EQ(-1, engine.StartUpdate(&port, archive.data(), archive.size()));
    EXPECT_TRUE(listener.waitForEnd());
    EXPECT_TRUE(engine.waitForEnd(10000));
    testing::internal::GetCapturedStderr();
    // A single start in the list: the refused second call reported no state of its own and did not
    // disturb the first.
    EXPECT_EQ(listener.states, (std::vector<UpdateEngineState>{kUpdateStarted, kUpdateFailed}));
}

// The fraction is the task's index plus its own share, divided by the number of tasks. Before any
// task is set, 500 of 1000 gives 0.5. In task 1 of 4 the start gives 1 / 4 = 0.25 and a quarter
// done gives 1.25 / 4 = 0.3125. The finished mark adds no entry, so five calls leave four values.
TEST(CalvexEngineProgress, FractionOfTasks)
{
    NrCalvexUsbControlPortUpdateEngine engine(kProduct);
    Listener l;
    engine.setDelegate(&l);
    engine.OnProgress(500, 1000, false);
    engine.SetTaskInfo(1, 4);
    engine.OnProgress(0, 0, false);    // no total: the task's start
    engine.OnProgress(250, 1000, false);
    engine.OnProgress(1000, 1000, true); // finished marks are not progress
    engine.SetTaskInfo(0, 0);            // no tasks counts as one
    engine.OnProgress(1, 2, false);
    EXPECT_EQ(l.progress, (std::vector<float>{0.5f, 0.25f, 0.3125f, 0.5f}));
}
