/*
 * Tests the release lists and the firmware image download against the local service. Each test
 * plants a canned reply, calls the client and compares both the result and the exact request the
 * service recorded. The list calls expect an envelope and turn its releases into an array, while
 * the download takes the raw body from a plain path. Output arguments often start with old
 * content, because a failed call must leave them empty and not stale.
 */
#include "support/KvWebTestSupport.h"

#include <string>

using namespace kvwebtest;

namespace {

// The reply mixes two releases with the bare number 42, which must be dropped without disturbing
// the order of the rest. Each remaining release gets the requested device number as its product,
// 0x190100 = 1638656, even where the service sent "other" or no product at all.
TEST_F(KvWebTest, UpdaterReleaseListQueryAndEveryReleaseTaggedInOrder)
{
    replyData("GET", rest("release/list"),
              R"({"releases":[{"id":11,"version":"1.10","product":"other"},42,)"
              R"({"id":"12","version":"1.09","pre_update_url":"https://x/pre"}]})");
    // Starts as a number to show that the call replaces the variant whatever type it had.
    NrVariant out(5);
    ASSERT_TRUE(web->getUpdates(48, 0x190100, "en", out));

    const auto os = osNameAndVersion();
    const auto request = onlyRequest();
    EXPECT_EQ(request.path, "/api/rest/v1/release/list");
    // The whole query is compared, so a parameter that is added, lost or moved fails the test. The
    // names stand in alphabetical order.
    EXPECT_EQ(request.query, std::string("apikey=") + kApiKey + "&" + kAppPairs + "&format=json&lang=en"
                                 + "&midi_id=1638656&osname=" + os.first + "&osver=" + os.second + "&products_id=48");

    ASSERT_TRUE(out.getArray());
    ASSERT_EQ(out.getCount(), 2u); // the element that is no release is left out
    EXPECT_EQ(out[0]["id"].toUInt32(), 11u);
    EXPECT_STREQ(out[1]["id"].toString().getChars(), "12");
    EXPECT_STREQ(out[1]["pre_update_url"].toString().getChars(), "https://x/pre");
    for (unsigned i = 0; i < 2; ++i) {
        EXPECT_EQ(out[i]["product"].getType(), static_cast<unsigned>(kNrVariantUInt32));
        EXPECT_STREQ(out[i]["product"].toString().getChars(), "1638656");
    }
}

// Covers the edge values of the list query: group 0 is sent as "all", an empty language is left
// out altogether, and the device form sends neither a group nor the system's name and version.
TEST_F(KvWebTest, ReleaseListGroupsLanguageAndTheDeviceForm)
{
    replyData("GET", rest("release/list"), R"({"releases":[]})");
    NrVariant out;
    ASSERT_TRUE(web->getUpdates(0, 7, "", out));
    EXPECT_EQ(out.getCount(), 0u);
    auto sent = pairMap(onlyRequest().query);
    EXPECT_EQ(sent["products_id"], "all");
    EXPECT_EQ(sent.count("lang"), 0u);
    EXPECT_EQ(sent["midi_id"], "7");

    // 4294967295 is the largest 32-bit value; it must be sent unsigned and not as -1.
    ASSERT_TRUE(web->getUpdates(5, 4294967295u, "de", out));
    sent = pairMap(onlyRequest().query);
    EXPECT_EQ(sent["products_id"], "5");
    EXPECT_EQ(sent["midi_id"], "4294967295");

    replyData("GET", rest("release/list"), R"({"releases":[{"id":1}]})");
    ASSERT_TRUE(web->getFWUpdatesForProduct(0x123456, "en", out));
    // 0x123456 is 1193046 in decimal, the form in which the query carries it.
    EXPECT_EQ(onlyRequest().query, std::string("apikey=") + kApiKey + "&" + kAppPairs
                                       + "&format=json&lang=en&midi_id=1193046");
    ASSERT_EQ(out.getCount(), 1u);
    EXPECT_EQ(out[0]["product"].toUInt32(), 0x123456u);
}

TEST_F(KvWebTest, ReleaseListFailuresLeaveAnEmptyList)
{
    // result tells whether the service's answer was accepted, not whether it held releases. An OK
    // envelope without data, or with releases of the wrong type, is a success with an empty list;
    // a refusal or a reply that is no JSON is a failure.
    struct Case {
        const char* what;
        std::string body;
        bool result;
    } cases[] = {
        {"refused", envelope("\"FAIL\"", "3", "\"no\"", ""), false},
        {"no data", envelope("\"OK\"", "", "", ""), true},
        {"releases not an array", envelope("\"OK\"", "", "", R"({"releases":{"id":1}})"), true},
        {"not JSON", "<html></html>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reply("GET", rest("release/list"), "{}");
        NrTestWebService::Reply r;
        r.body = c.body;
        ASSERT_TRUE(service().setReply("GET", rest("release/list"), r));
        // A list from an earlier call is never left behind.
        NrVariant out;
        out.initAsArray();
        out.append(NrVariant("stale"));
        EXPECT_EQ(web->getUpdates(5, 1, "en", out), c.result);
        ASSERT_TRUE(out.getArray());
        EXPECT_EQ(out.getCount(), 0u);
    }
}

TEST_F(KvWebTest, DownloadTakesThePlainPathWithReleaseIdAndUsidOnlyWhileSignedIn)
{
    // Thirteen bytes: the twelve written out and the literal's closing NUL. NUL, 0xff and CR LF
    // are there to catch code that treats the image as text.
    const std::string image("FWAR\0\x01\x02\0\xff\r\n\0", 13);
    NrTestWebService::Reply r;
    r.body = image;
    r.contentType = "application/octet-stream";
    ASSERT_TRUE(service().setReply("GET", "/getrelease", r));

    NrBuffer buffer;
    // The largest 64-bit id; the later 4294967296 is the first that no longer fits 32 bits. Both
    // must reach the query undamaged.
    ASSERT_TRUE(web->getFWUpdateImageForRelease(18446744073709551615ull, buffer));
    EXPECT_EQ(text(buffer), image);
    auto request = onlyRequest();
    EXPECT_EQ(request.path, "/getrelease");
    EXPECT_EQ(request.query, "rid=18446744073709551615");

    signIn("tok 42");
    ASSERT_TRUE(web->getFWUpdateImageForRelease(4294967296ull, buffer));
    EXPECT_EQ(text(buffer), image);
    request = onlyRequest();
    EXPECT_EQ(request.query, "rid=4294967296&usid=tok%2042");

    // The download needs no application name: it has no envelope.
    KvWeb::terminate();
    KvWeb::initialize("", "", "", service().host().c_str(), "", 0, service().caFile().c_str());
    // The client has been set up anew, so the fixture's reference is fetched again. The token of
    // the earlier sign-in is gone too: the query below is rid=1 without usid.
    web = KvWeb::sharedInstance();
    ASSERT_TRUE(web->getFWUpdateImageForRelease(1, buffer));
    EXPECT_EQ(onlyRequest().query, "rid=1");
}

TEST_F(KvWebTest, DownloadFailuresNeverHandOnAnImage)
{
    // The HTTP status is judged before the body: an empty 403 is a transport error, and only an
    // empty 200 counts as "no data". The 500 row has a body that resembles an image, which must
    // not be passed on either.
    struct Case {
        const char* what;
        int status;
        std::string body;
        bool drop;
        int code;
        const char* textPart;
    } cases[] = {
        {"not found page", 404, "<html><body>Not Found</body></html>", false, KvWeb::kErrTransport, "404"},
        {"server error", 500, "FWAR-looking body", false, KvWeb::kErrTransport, "500"},
        {"empty error", 403, "", false, KvWeb::kErrTransport, "403"},
        {"empty body", 200, "", false, KvWeb::kErrNoData, "No data received"},
        {"connection dropped", 200, "", true, KvWeb::kErrTransport, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NrTestWebService::Reply r;
        r.status = c.status;
        r.body = c.body;
        r.closeWithoutReply = c.drop;
        ASSERT_TRUE(service().setReply("GET", "/getrelease", r));
        // Old content in the buffer shows that a failed download empties it.
        NrBuffer buffer("old", 3);
        EXPECT_FALSE(web->getFWUpdateImageForRelease(9, buffer));
        EXPECT_EQ(buffer.size(), 0u);
        EXPECT_EQ(KvWeb::lastErrorCode(), c.code);
        const std::string message = KvWeb::lastErrorString().getChars();
        EXPECT_FALSE(message.empty());
        // For the dropped connection textPart is empty and find() matches at 0, so that row only
        // asks for some message, not for a certain wording.
        EXPECT_NE(message.find(c.textPart), std::string::npos) << message;
    }
}

TEST_F(KvWebTest, DownloadStopsAtItsCeiling)
{
    const uint64_t ceiling = 1024 * 1024;
    // A 0 leaves the envelope ceiling at its default, as the next line checks; only the download
    // ceiling changes.
    web->setReplyCeilings(0, ceiling);
    EXPECT_EQ(web->maxEnvelopeReplyBytes(), KvWeb::kDefaultMaxEnvelopeReplyBytes);
    EXPECT_EQ(web->maxDownloadBytes(), ceiling);
    // The ceiling is inclusive: 1048576 bytes pass and 1048577 fail. An announced value of -1
    // means that the reply sets no length of its own.
    struct Case {
        const char* what;
        size_t size;
        bool endless;
        long long announced;
        bool ok;
    } cases[] = {
        {"at the ceiling", ceiling, false, -1, true},
        {"one byte over", ceiling + 1, false, -1, false},
        {"without end", 4096, true, -1, false},
        // Refused on the headers: waiting for the body would meet silence.
        {"a huge length announced", 16, false, 1ll << 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NrTestWebService::Reply r;
        r.body = std::string(c.size, 'i');
        r.endless = c.endless;
        r.contentLength = c.announced;
        ASSERT_TRUE(service().setReply("GET", "/getrelease", r));
        NrBuffer image("old", 3);
        EXPECT_EQ(web->getFWUpdateImageForRelease(5, image), c.ok);
        if (c.ok) {
            EXPECT_EQ(image.size(), ceiling);
            continue;
        }
        EXPECT_EQ(image.size(), 0u);
        // The buffer's growth step may pass the ceiling, never by far.
        EXPECT_LE(image.capacity(), 2 * ceiling);
        EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrTransport);
        EXPECT_STREQ(KvWeb::lastErrorString().getChars(), "The reply is larger than the limit of 1048576 bytes");
    }
}

TEST_F(KvWebTest, DownloadKeepsALargeBodyByteForByte)
{
    // Three MiB and 7 bytes, so that the body arrives in many pieces and its size is no round
    // multiple of a buffer size.
    std::string image(3 * 1024 * 1024 + 7, '\0');
    // Fills the image with changing bytes, so damage shows up where a run of equal bytes would
    // hide it; for i = 1, 7919 >> 3 is 989, whose low byte is 221.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>((i * 7919) >> 3);
    NrTestWebService::Reply r;
    r.body = image;
    ASSERT_TRUE(service().setReply("GET", "/getrelease", r));
    NrBuffer buffer;
    ASSERT_TRUE(web->getFWUpdateImageForRelease(3, buffer));
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(text(buffer) == image);
}

} // namespace
