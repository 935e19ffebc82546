/*
 * Checks the client's calls for stored presets: rating, sharing, marking, listing, searching,
 * downloading and uploading. Each test sets a reply under a patchvault path, makes the call and
 * compares the parameters sent and the values returned. Several calls check a second status inside
 * the data after the envelope has been accepted, so both levels are tested. One test depends on a
 * song id that the client keeps from one search to the next.
 */
#include "support/KvWebTestSupport.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace kvwebtest;

namespace {

// The envelope is accepted in each row; the status tested here is the one inside the data, and it
// must be exactly OK. A failed check gives rating -1, and a passed check with an unusable rating
// gives 0. 4.5 is not rounded, 3000000000 does not fit an int (at most 2147483647), and "4x" is
// not read as 4.
TEST_F(KvWebTest, RatingReadsTheNewRatingAfterTheStatusCheck)
{
    struct Case {
        const char* data;
        bool result;
        int rating;
    } cases[] = {
        {R"({"status":"OK","rating":"4"})", true, 4},
        {R"({"status":"OK","rating":3})", true, 3},
        {R"({"status":"OK","rating":4.5})", true, 0},
        {R"({"status":"OK","rating":3000000000})", true, 0},
        {R"({"status":"OK","rating":"4x"})", true, 0},
        {R"({"status":"OK"})", true, 0},
        {R"({"status":"ok","rating":4})", false, -1},
        {R"({"rating":4})", false, -1},
        {"", false, -1}, // no data: the check finds no status
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        replyData("GET", rest("patchvault/rate"), c.data);
        // 99 is not expected in any row, so it would show a call that returned without writing the
        // rating.
        int rating = 99;
        EXPECT_EQ(web->toneRate(18446744073709551615ull, -3, rating), c.result);
        EXPECT_EQ(rating, c.rating);
        if (!c.result) {
            EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrOperationFailed);
            EXPECT_STREQ(KvWeb::lastErrorString().getChars(), "Operation failed");
        }
        const auto sent = pairMap(onlyRequest().query);
        // at throws if the parameter was not sent, which fails the test. The id must keep all 64
        // bits unsigned, and the rating its minus sign.
        EXPECT_EQ(sent.at("id"), "18446744073709551615");
        EXPECT_EQ(sent.at("rating"), "-3");
    }

    // Here the envelope itself refuses, so the service's code 5 stays instead of
    // kErrOperationFailed, and the rating is still set to -1.
    reply("GET", rest("patchvault/unrate"), envelope("\"FAIL\"", "5", "\"x\"", ""));
    int rating = 99;
    EXPECT_FALSE(web->toneUnrate(1, rating));
    EXPECT_EQ(rating, -1);
    EXPECT_EQ(KvWeb::lastErrorCode(), 5);
    EXPECT_EQ(pairMap(onlyRequest().query).count("rating"), 0u);
}

// An address of the wrong type still counts as success but gives an empty string. A failed status
// empties the string too, even though that reply holds an address.
TEST_F(KvWebTest, ShareReadsItsAddressOnlyAsAString)
{
    NrString url("old");
    replyData("GET", rest("patchvault/share"), R"({"status":"OK","url":"https://share/1"})");
    ASSERT_TRUE(web->toneShare(1, url));
    EXPECT_STREQ(url.getChars(), "https://share/1");
    replyData("GET", rest("patchvault/share"), R"({"status":"OK","url":17})");
    ASSERT_TRUE(web->toneShare(1, url));
    EXPECT_STREQ(url.getChars(), "");
    // Filled again, because the step before left it empty and the clearing on failure would not
    // show.
    url = "old";
    replyData("GET", rest("patchvault/share"), R"({"status":"NO","url":"https://share/1"})");
    EXPECT_FALSE(web->toneShare(1, url));
    EXPECT_STREQ(url.getChars(), "");
}

TEST_F(KvWebTest, MarkCallsTheirPathsParametersAndChecks)
{
    // params holds the pairs that must be sent, and run makes the call, so one loop can test
    // methods with different arguments. Favorite and unfavorite share a path and differ only in
    // remove=1. 4294967296 is 2^32, which a 32-bit id would turn into 0.
    struct Case {
        const char* what;
        const char* path;
        std::function<bool(KvWeb*)> run;
        std::map<std::string, std::string> params;
    };
    const Case cases[] = {
        {"unshare", "patchvault/unshare", [](KvWeb* w) { return w->toneUnshare(7); }, {{"id", "7"}}},
        {"favorite", "patchvault/favorite", [](KvWeb* w) { return w->toneFavorite(7, 4294967296ull); },
         {{"id", "7"}, {"songs_id", "4294967296"}}},
        {"unfavorite", "patchvault/favorite", [](KvWeb* w) { return w->toneUnfavorite(7, 8); },
         {{"id", "7"}, {"songs_id", "8"}, {"remove", "1"}}},
        {"delete", "patchvault/delete", [](KvWeb* w) { return w->deleteTone(9); }, {{"id", "9"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        replyData("GET", rest(c.path), R"({"status":"OK"})");
        EXPECT_TRUE(c.run(web.get()));
        auto sent = pairMap(onlyRequest().query);
        for (const auto& p : c.params)
            EXPECT_EQ(sent[p.first], p.second) << p.first;
        // Comparing the counts also catches a remove sent by a call that should not have it, which
        // would undo the mark instead of setting it.
        EXPECT_EQ(sent.count("remove"), c.params.count("remove"));
        replyData("GET", rest(c.path), R"({"status":"FAILED"})");
        EXPECT_FALSE(c.run(web.get()));
        EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrOperationFailed);
        // The second run's request was not read through onlyRequest, so it is dropped here before
        // the next case expects a single one.
        service().clearRequests();
    }
}

// getMyTones writes mytones into the dictionary it is given, so a caller who uses the terms again
// for getTones would send it along. The envelope's entries and the credential stay out of that
// dictionary.
TEST_F(KvWebTest, PresetListsCopyTonesAndLeaveTheCallersTermsWithoutCredentials)
{
    replyData("GET", rest("patchvault/tones"), R"({"tones":[{"id":1},{"id":2}]})");
    NrVariant terms;
    terms.initAsDictionary();
    terms["q"] = NrVariant("amp");
    NrVariant list;
    ASSERT_TRUE(web->getMyTones(terms, list));
    ASSERT_EQ(list.getCount(), 2u);
    EXPECT_EQ(list[1]["id"].toUInt32(), 2u);
    auto sent = pairMap(onlyRequest().query);
    EXPECT_EQ(sent["mytones"], "1");
    EXPECT_EQ(sent["q"], "amp");
    // Only its own key is written into the caller's terms.
    EXPECT_EQ(terms.getCount(), 2u);
    EXPECT_STREQ(terms["mytones"].toString().getChars(), "1");

    ASSERT_TRUE(web->getMyTonesFromRev(-5, list));
    sent = pairMap(onlyRequest().query);
    EXPECT_EQ(sent["revision"], "-5");
    EXPECT_EQ(sent["mytones"], "1");

    // Tones that are absent or not an array count as a successful empty list. The list still holds
    // two entries from the call before, so the first pass also shows that old entries are removed.
    for (const char* data : {"{}", R"({"tones":{"id":1}})", R"({"tones":"x"})"}) {
        replyData("GET", rest("patchvault/tones"), data);
        EXPECT_TRUE(web->getMyTones(list)) << data;
        ASSERT_TRUE(list.getArray());
        EXPECT_EQ(list.getCount(), 0u);
    }
    service().clearRequests();

    // The type is checked before mytones is written, so the caller's variant keeps its text and no
    // request goes out.
    NrVariant notADictionary("terms");
    EXPECT_FALSE(web->getTones(notADictionary, list));
    EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrInvalidParameters);
    EXPECT_FALSE(web->getMyTones(notADictionary, list));
    EXPECT_STREQ(notADictionary.toString().getChars(), "terms");
    EXPECT_TRUE(requests().empty());
}

// The rows run in order on one client and depend on each other. The second finds a tone, so the 12
// from the first row stays although its reply says 99. The last has no id and sets the stored 13
// back to 0; a negative id gives 0 as well.
TEST_F(KvWebTest, SearchWithoutResultsKeepsTheSearchedSongId)
{
    struct Case {
        const char* data;
        unsigned long long expected;
    } cases[] = {
        {R"({"tones":[],"searched_song_id":"12"})", 12},
        {R"({"tones":[{"id":1}],"searched_song_id":"99"})", 12}, // found: kept
        {R"({"tones":[],"searched_song_id":18446744073709551615})", 18446744073709551615ull},
        {R"({"tones":[],"searched_song_id":"-12"})", 0},
        {R"({"tones":[],"searched_song_id":"13"})", 13},
        {R"({"tones":[]})", 0},
    };
    for (const auto& c : cases) {
        replyData("GET", rest("patchvault/tones"), c.data);
        NrVariant terms;
        terms.initAsDictionary();
        terms["artist"] = NrVariant("x");
        NrVariant list;
        EXPECT_TRUE(web->getTones(terms, list));
        EXPECT_EQ(web->getLastSearchedSongId(), c.expected) << c.data;
        EXPECT_EQ(terms.getCount(), 1u);
        EXPECT_EQ(pairMap(onlyRequest().query).count("mytones"), 0u);
    }
}

TEST_F(KvWebTest, PresetDataIsTheRawBodyWithOnlyItsIdAndOneCredential)
{
    // Six bytes with a NUL in the middle and two that are not text, so a copy that stops at the
    // NUL or converts the text would show.
    const std::string preset("NRT\0\x01\xfe", 6);
    NrTestWebService::Reply r;
    r.body = preset;
    ASSERT_TRUE(service().setReply("GET", rest("patchvault/tone"), r));
    NrBuffer data;
    ASSERT_TRUE(web->getToneData(4294967297ull, data));
    EXPECT_EQ(text(data), preset);
    // Only the credential and the id are sent, without the application pairs or format, as the
    // reply is raw data and not an envelope. The id is 2^32 + 1, which would shrink to 1 in 32
    // bits.
    EXPECT_EQ(onlyRequest().query, std::string("apikey=") + kApiKey + "&id=4294967297");

    signIn("tk");
    ASSERT_TRUE(web->getToneData(1, data));
    EXPECT_EQ(onlyRequest().query, "id=1&token=tk");

    // An empty body is a failure here, as a preset without bytes is of no use to the caller.
    r.body = "";
    ASSERT_TRUE(service().setReply("GET", rest("patchvault/tone"), r));
    EXPECT_FALSE(web->getToneData(1, data));
    EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrNoData);
    // With an error status the body is not handed over, so the caller cannot take the error page
    // for a preset.
    r.body = "<html>gone</html>";
    r.status = 410;
    ASSERT_TRUE(service().setReply("GET", rest("patchvault/tone"), r));
    EXPECT_FALSE(web->getToneData(1, data));
    EXPECT_EQ(data.size(), 0u);
}

// All three uploads post to the same path. The plain one adds no field of its own, publishing adds
// public=1, and updating adds the id of the preset to replace.
TEST_F(KvWebTest, UploadsShareOnePathAndDifferOnlyInTheirFields)
{
    replyData("POST", rest("patchvault/tone"), R"({"id":77})");
    const NrBuffer preset("P", 1);
    // Collects the field names in the order they were sent. The marker includes the start of the
    // disposition, so the file name of the upload part is not taken for a field.
    auto fieldNames = [](const std::string& body) {
        std::vector<std::string> names;
        const std::string marker = "form-data; name=\"";
        for (size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at + 1)) {
            const size_t start = at + marker.size();
            names.push_back(body.substr(start, body.find('"', start) - start));
        }
        return names;
    };
    const std::vector<std::string> envelopeFields = {"apikey", "appname", "appver", "format"};

    NrVariant result;
    ASSERT_TRUE(web->uploadTone(preset, result));
    EXPECT_EQ(result["id"].toUInt32(), 77u);
    auto names = fieldNames(onlyRequest().body);
    auto expected = envelopeFields;
    expected.push_back("upload");
    EXPECT_EQ(names, expected);

    ASSERT_TRUE(web->publishTone(preset, result));
    const std::string body = onlyRequest().body;
    // The pattern runs from the name to the line end after the value, so a longer value such as 10
    // would not match.
    EXPECT_NE(body.find("name=\"public\"\r\n\r\n1\r\n"), std::string::npos);

    // The id is 2^64 - 2, which a signed conversion would write as -2.
    ASSERT_TRUE(web->updateTone(preset, 18446744073709551614ull, result));
    EXPECT_NE(onlyRequest().body.find("name=\"id\"\r\n\r\n18446744073709551614\r\n"), std::string::npos);
}

} // namespace
