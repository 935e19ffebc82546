// The local web service itself, as later tests and the demo rely on it.
#include "NrHttpRequest.h"
#include "support/KvWebTestSupport.h"

#include <nlohmann/json.hpp>

#include <string>

using namespace kvwebtest;

namespace {

// Uses the HTTP request class directly, without the client on top, so a failure here points at the
// service or the transport. Each test starts with a reset service.
class NrTestWebServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service().running());
        ASSERT_TRUE(service().reset());
        // The CA setting is static and not tied to one request, so it has to be in place before
        // get() builds its first one.
        NrHttpRequest::setCaBundle(service().caFile().c_str());
    }
    void TearDown() override { NrHttpRequest::setCaBundle(""); }

    // Returns the body whatever the status, since the tests also look at error pages. The result
    // of sendRequest is not passed on; a caller that needs the outcome asks for status.
    std::string get(const std::string& target, long* status = nullptr)
    {
        NrHttpRequest request(("https://" + service().host() + target).c_str(), false);
        NrBuffer reply;
        request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply);
        if (status)
            *status = request.getLastStatusCode();
        return text(reply);
    }
};

TEST_F(NrTestWebServiceTest, NewestReplyWinsAndCountedRepliesRunOut)
{
    NrTestWebService::Reply lasting;
    lasting.body = "lasting";
    ASSERT_TRUE(service().setReply("GET", "/p", lasting));
    NrTestWebService::Reply once;
    once.body = "once";
    once.status = 503;
    once.times = 1;
    // Planted later and for any method, so it hides the lasting reply until its single use is
    // spent. The first get() therefore sees 503 and the second falls back to 200.
    ASSERT_TRUE(service().setReply("*", "/p", once));

    long status = 0;
    // Routes match on the path alone: the query does not keep "/p?a=1" from finding "/p".
    EXPECT_EQ(get("/p?a=1", &status), "once");
    EXPECT_EQ(status, 503);
    EXPECT_EQ(get("/p", &status), "lasting");
    EXPECT_EQ(status, 200);
    EXPECT_NE(get("/other", &status).find("<html"), std::string::npos);
    EXPECT_EQ(status, 404);
}

TEST_F(NrTestWebServiceTest, RecordsRequestsAsTheyArrived)
{
    ASSERT_TRUE(service().setEnvelope("POST", "/api", "{\"x\":1}"));
    NrHttpRequest request(("https://" + service().host() + "/api?q=a%20b&r").c_str(), false);
    request.setHeader("X-Test", "yes");
    // Five bytes with a NUL and a line end inside; they must come back unchanged from the recorded
    // request.
    const std::string body("a\0b\r\n", 5);
    NrBuffer reply;
    ASSERT_TRUE(request.sendRequest(NrHttpRequest::kPost, body.data(), body.size(), reply));
    // Both sides are parsed before comparing, so key order and spacing in the reply do not matter.
    EXPECT_EQ(nlohmann::json::parse(text(reply)),
              nlohmann::json::parse(R"({"result":{"status":"OK","code":0,"string":"","data":{"x":1}}})"));

    const auto all = service().requests();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].method, "POST");
    EXPECT_EQ(all[0].path, "/api");
    EXPECT_TRUE(all[0].hasQuery);
    EXPECT_EQ(all[0].query, "q=a%20b&r");
    // Pairs stay percent-encoded, and a name without "=" gets an empty value.
    EXPECT_EQ(NrTestWebService::Request::pairs(all[0].query),
              (std::vector<std::pair<std::string, std::string>>{{"q", "a%20b"}, {"r", ""}}));
    // Sent as X-Test and looked up in lower case, because header names do not depend on case.
    EXPECT_EQ(all[0].header("x-test"), "yes");
    EXPECT_EQ(all[0].body, body);
    ASSERT_TRUE(service().clearRequests());
    EXPECT_TRUE(service().requests().empty());
}

TEST_F(NrTestWebServiceTest, FaultsDelayAndDropTheConnection)
{
    NrTestWebService::Reply late;
    late.body = "late";
    late.delayMs = 300;
    ASSERT_TRUE(service().setReply("GET", "/late", late));
    NrTestWebService::Reply dropped;
    dropped.closeWithoutReply = true;
    ASSERT_TRUE(service().setReply("GET", "/drop", dropped));

    // Checks only that a delayed reply still arrives complete, not how long it took.
    EXPECT_EQ(get("/late"), "late");
    NrHttpRequest request(("https://" + service().host() + "/drop").c_str(), false);
    NrBuffer reply;
    EXPECT_FALSE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
    EXPECT_NE(request.getLastErrorString().getByteLength(), 0u);

    NrHttpRequest refused(("https://127.0.0.1:" + std::to_string(NrTestWebService::closedPort()) + "/").c_str(),
                          false);
    EXPECT_FALSE(refused.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
    // No HTTP reply was received, so there is no status; 0 tells this apart from an error the
    // service answered with.
    EXPECT_EQ(refused.getLastStatusCode(), 0);
}

} // namespace
