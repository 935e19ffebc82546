#include "support/KvWebTestSupport.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace kvwebtest;

namespace {

// Waits until the service has seen count requests in all.
bool waitForRequests(size_t count)
{
    for (int i = 0; i < 500; ++i) {
        if (service().requests().size() >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(KvWebTest, OverlappingCallsEachReadTheirOwnError)
{
    NrTestWebService::Reply slow;
    slow.json = envelope("\"FAIL\"", "11", "\"slow failure\"", "");
    slow.delayMs = 800;
    ASSERT_TRUE(service().setReply("GET", rest("slow"), slow));
    reply("GET", rest("fast"), envelope("\"FAIL\"", "22", "\"fast failure\"", ""));

    int slowCode = 0;
    std::string slowText;
    std::thread slowCall([&] {
        NrVariant params;
        NrVariant data;
        EXPECT_FALSE(web->call("slow", params, data));
        slowCode = KvWeb::lastErrorCode();
        slowText = KvWeb::lastErrorString().getChars();
    });
    ASSERT_TRUE(waitForRequests(1));
    int fastCode = 0;
    std::string fastText;
    std::thread fastCall([&] {
        NrVariant params;
        NrVariant data;
        EXPECT_FALSE(web->call("fast", params, data));
        fastCode = KvWeb::lastErrorCode();
        fastText = KvWeb::lastErrorString().getChars();
    });
    fastCall.join();
    slowCall.join();
    EXPECT_EQ(fastCode, 22);
    EXPECT_EQ(fastText, "fast failure");
    EXPECT_EQ(slowCode, 11);
    EXPECT_EQ(slowText, "slow failure");
    // The calling thread made no call: its own fields are untouched.
    EXPECT_EQ(KvWeb::lastErrorCode(), 0);
}

TEST_F(KvWebTest, SignInsRacingCallsSendOneWholeToken)
{
    replyData("POST", rest("login"), R"({"token":"aaaaaaaaaaaaaaaaaaaaaaaa"})");
    replyData("GET", rest("m"), "{}");
    std::atomic<bool> stop{false};
    std::thread signer([&] {
        for (int i = 0; i < 10; ++i) {
            web->login("u", "p");
            web->logout();
        }
        stop = true;
    });
    int calls = 0;
    while (!stop || calls < 3) {
        NrVariant params;
        NrVariant data;
        EXPECT_TRUE(web->call("m", params, data));
        ++calls;
    }
    signer.join();
    for (const auto& request : service().requests()) {
        if (request.path != rest("m"))
            continue;
        auto sent = pairMap(request.query);
        ASSERT_EQ(sent.count("token") + sent.count("apikey"), 1u);
        if (sent.count("token")) {
            EXPECT_EQ(sent["token"], "aaaaaaaaaaaaaaaaaaaaaaaa");
        }
    }
}

TEST_F(KvWebTest, RunningCallOutlivesTheLastTerminate)
{
    NrTestWebService::Reply slow;
    slow.body = "IMAGE-BYTES";
    slow.delayMs = 600;
    ASSERT_TRUE(service().setReply("GET", "/getrelease", slow));
    bool ok = false;
    std::string image;
    std::thread download([&] {
        NrBuffer buffer;
        ok = web->getFWUpdateImageForRelease(1, buffer);
        image = text(buffer);
    });
    ASSERT_TRUE(waitForRequests(1));
    KvWeb::terminate(); // the last user goes while the download runs
    // A new user gets a new client at once.
    KvWeb::initialize(kAppName, kAppVersion, kApiKey, service().host().c_str(), "", 0, service().caFile().c_str());
    download.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(image, "IMAGE-BYTES");
    web = KvWeb::sharedInstance();
}

// Callers on other threads take the client and call it while the GUI thread
// gives it up and takes it back; a hold taken before a last terminate keeps
// the client alive (ASan and TSan watch the frees).
TEST(KvWebLifetimeTest, CallsRaceTheLastTerminate)
{
    ASSERT_TRUE(service().running());
    ASSERT_TRUE(service().reset());
    NrTestWebService::Reply r;
    r.json = envelope("\"OK\"", "", "", "{}");
    ASSERT_TRUE(service().setReply("GET", rest("m"), r));

    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<int> answered{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            while (!stop) {
                NrVariant params;
                NrVariant data;
                if (KvWeb::sharedInstance()->call("m", params, data)) {
                    ++answered;
                } else {
                    // No user (-3), or the CA file went with the last user (-6).
                    const int code = KvWeb::lastErrorCode();
                    if (code != KvWeb::kErrNoAppName && code != KvWeb::kErrTransport)
                        ++unexpected;
                }
                const KvWeb::Ref held = KvWeb::sharedInstance();
                std::this_thread::yield();
                if (held->getHost().getByteLength() == 0)
                    ++unexpected;
                held->hasToken();
                ++calls;
            }
        });
    }
    // Rounds go on until enough calls have met the churn; how fast calls go
    // depends on the machine, so the cap is only there to end a stuck run.
    for (int round = 0; round < 20000 && (calls < 400 || answered < 20); ++round) {
        KvWeb::initialize(kAppName, kAppVersion, kApiKey, service().host().c_str(), "", 0,
                          service().caFile().c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
        KvWeb::terminate();
        std::this_thread::yield();
    }
    stop = true;
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(unexpected, 0);
    EXPECT_GT(calls, 0);
    EXPECT_GE(answered, 1);

    // A hold over the last terminate: the client it holds is still whole.
    KvWeb::initialize(kAppName, kAppVersion, kApiKey, service().host().c_str(), "", 0, service().caFile().c_str());
    KvWeb::Ref held = KvWeb::sharedInstance();
    KvWeb::Ref copy = held;
    KvWeb::terminate();
    EXPECT_EQ(std::string(held->getHost().getChars()), service().host());
    held = KvWeb::Ref();
    EXPECT_EQ(std::string(copy->getHost().getChars()), service().host());
    // A new client meanwhile is a different one.
    EXPECT_EQ(std::string(KvWeb::sharedInstance()->getHost().getChars()), KvWeb::kDefaultHost);
}

} // namespace
