#include "support/KvWebTestSupport.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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

} // namespace
