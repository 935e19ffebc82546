/*
 * Tests the song lookups, the song record and the statistics report against canned replies of the
 * local service. The lookups read an id that lies one level deeper than usual, in a data object
 * inside the envelope's data. As well as the results, the tests check the terms as they went over
 * the wire, still percent-encoded.
 */
#include "support/KvWebTestSupport.h"

#include <string>

using namespace kvwebtest;

namespace {

TEST_F(KvWebTest, SongLookupsSendTheirTermsAndReadTheNestedId)
{
    // The inner status decides the result and the id is read separately. An id that is negative,
    // no number or in the wrong place gives 0 with a true result; a missing status or no data at
    // all gives false.
    struct Case {
        const char* data;
        bool result;
        unsigned long long id;
    } cases[] = {
        {R"({"status":"OK","data":{"id":"42"}})", true, 42},
        {R"({"status":"OK","data":{"id":42}})", true, 42},
        {R"({"status":"OK","data":{"id":18446744073709551615}})", true, 18446744073709551615ull},
        {R"({"status":"OK","data":{"id":-1}})", true, 0},
        {R"({"status":"OK","data":{"id":"x42"}})", true, 0},
        {R"({"status":"OK","id":42})", true, 0},
        {R"({"data":{"id":42}})", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        replyData("GET", rest("song/songid"), c.data);
        // A value no row expects, so that an id the call left untouched is noticed, on failure
        // too.
        unsigned long long id = 5;
        EXPECT_EQ(web->getSongIDFromiTuneswithArtist("The Artist", "A Title", id), c.result);
        EXPECT_EQ(id, c.id);
        auto sent = pairMap(onlyRequest().query);
        EXPECT_EQ(sent["artist"], "The%20Artist");
        EXPECT_EQ(sent["title"], "A%20Title");
        EXPECT_EQ(sent["source"], "itunes");

        id = 5;
        EXPECT_EQ(web->getSongIDFromSource("catalogue", "abc-1", id), c.result);
        EXPECT_EQ(id, c.id);
        sent = pairMap(onlyRequest().query);
        EXPECT_EQ(sent["source"], "catalogue");
        EXPECT_EQ(sent["id"], "abc-1");
        if (!c.result) {
            EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrOperationFailed);
        }
    }
}

TEST_F(KvWebTest, SongRecordAndStatisticsReport)
{
    replyData("GET", rest("song/song"), R"({"title":"T"})");
    NrVariant record;
    // 2 to the power of 32, to catch an id cut down to 32 bits on its way into the query.
    ASSERT_TRUE(web->getSongWithID(4294967296ull, record));
    EXPECT_STREQ(record["title"].toString().getChars(), "T");
    EXPECT_EQ(pairMap(onlyRequest().query)["id"], "4294967296");

    replyData("POST", rest("stats/log"), R"({})");
    ASSERT_TRUE(web->reportStat("s 1", "a", "v=2"));
    const auto request = onlyRequest();
    EXPECT_EQ(request.method, "POST");
    // The report goes out as a form in the body. The "=" inside the value must become %3D, or the
    // receiver would split the pair in the wrong place.
    EXPECT_EQ(request.body, std::string("apikey=") + kApiKey + "&" + kAppPairs + "&format=json&said=a&ssid=s%201&v=v%3D2");

    NrTestWebService::Reply dropped;
    dropped.closeWithoutReply = true;
    // Set on the same route as the good reply above; the newest reply wins, so the next report
    // loses its connection.
    ASSERT_TRUE(service().setReply("POST", rest("stats/log"), dropped));
    EXPECT_FALSE(web->reportStat("s", "a", "v"));
    EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrTransport);
}

} // namespace
