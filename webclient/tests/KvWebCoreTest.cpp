/*
 * Runs the KvWeb client against a test web service and checks both directions: the exact request
 * that goes out and what the client makes of each reply. A typical test sets a reply for a method
 * and path, calls through web, then compares the recorded request, the returned data and the
 * static last error. The client is one shared instance with a count of users, so a test that needs
 * other settings first terminates it, initialises again and fetches the instance anew. The last
 * tests initialise the client themselves or capture standard error to check the log at each level.
 */
#include "support/KvWebTestSupport.h"

#include "KvWebReply.h"

#include <string>

using namespace kvwebtest;

namespace {

// Encoding works on bytes, not characters: the two UTF-8 bytes C3 A9 become %C3%A9. The tilde is
// encoded as %7E, while _ - . * ! ' ( ) pass unchanged, and a blank becomes %20 rather than a plus
// sign. The query and form tests below expect the same rules.
TEST(EscapeStringTest, KeepsUnreservedAndEncodesEveryOtherByte)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a b&c=d~\xC3\xA9_-.*!'()", "a%20b%26c%3Dd%7E%C3%A9_-.*!'()"},
        {"", ""},
        {"AZaz09", "AZaz09"},
        {"%+/?#\"", "%25%2B%2F%3F%23%22"},
        {"\r\n\t", "%0D%0A%09"},
        {"\xE2\x82\xAC", "%E2%82%AC"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(EscapeString(c.in).getChars(), c.out) << c.in;
}

// The caller's parameters and the envelope are merged and sorted by key before they are joined, so
// apikey and the application pairs land between a and b, and format between b and n. The whole
// string is compared, which pins the order as well as the values.
TEST_F(KvWebTest, QueryCarriesParametersInKeyOrderWithTheEnvelope)
{
    replyData("GET", rest("some/method"), "{}");
    NrVariant params;
    params.initAsDictionary();
    params["b"] = NrVariant("2");
    params["a"] = NrVariant("x y&z=w~");
    // This is the largest 64-bit unsigned value. Sent through a signed type it would read -1 in
    // the query.
    params["n"] = NrVariant(static_cast<unsigned long long>(18446744073709551615ull));
    params["t"] = NrVariant(true);
    NrVariant data;
    ASSERT_TRUE(web->call("some/method", params, data));

    const auto request = onlyRequest();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/api/rest/v1/some/method");
    EXPECT_EQ(request.query, std::string("a=x%20y%26z%3Dw%7E&apikey=") + kApiKey + "&" + kAppPairs
                                 + "&b=2&format=json&n=18446744073709551615&t=true");
    EXPECT_EQ(request.body, "");
    // The caller's dictionary is left as it was given.
    EXPECT_EQ(params.getCount(), 4u);
    // The count is taken before this subscript, because subscripting by key is also how entries
    // are added to a dictionary.
    EXPECT_TRUE(params["apikey"].isEmpty());
}

// Envelope entries win over entries of the same name from the caller. Signed out, the API key goes
// out and the caller's token is dropped; signed in, the session's token goes out and the caller's
// apikey is dropped. The same params serve both calls, so the caller's own entries compete each
// time.
TEST_F(KvWebTest, EnvelopeEntriesReplaceTheCallersAndExactlyOneCredentialGoesOut)
{
    replyData("*", rest("m"), "{}");
    NrVariant params;
    params.initAsDictionary();
    params["format"] = NrVariant("xml");
    params["appname"] = NrVariant("Other");
    params["appver"] = NrVariant("9");
    params["apikey"] = NrVariant("ffffffffffffffffffffffffffffffff");
    params["token"] = NrVariant("forged");
    NrVariant data;
    ASSERT_TRUE(web->call("m", params, data));
    auto sent = pairMap(onlyRequest().query);
    EXPECT_EQ(sent["format"], "json");
    // pairMap leaves the values encoded, hence the %20 in place of the blank.
    EXPECT_EQ(sent["appname"], "Norvane%20Updater");
    EXPECT_EQ(sent["appver"], "1.09");
    EXPECT_EQ(sent["apikey"], kApiKey);
    EXPECT_EQ(sent.count("token"), 0u);

    signIn("tok-1");
    ASSERT_TRUE(web->call("m", params, data));
    sent = pairMap(onlyRequest().query);
    EXPECT_EQ(sent["token"], "tok-1");
    EXPECT_EQ(sent.count("apikey"), 0u);
}

// The raw transport adds the leading slash but neither the REST prefix nor the envelope. An empty
// dictionary must then leave out the question mark too, which hasQuery tells apart from a query
// that is present but empty.
TEST_F(KvWebTest, EmptyParametersGiveAUrlWithoutQueryOnTheRawTransport)
{
    NrTestWebService::Reply r;
    r.body = "raw";
    ASSERT_TRUE(service().setReply("GET", "/plain/path", r));
    NrVariant params;
    params.initAsDictionary();
    NrBuffer reply;
    ASSERT_TRUE(web->httpGet("plain/path", params, reply, false));
    EXPECT_EQ(text(reply), "raw");
    const auto request = onlyRequest();
    EXPECT_EQ(request.path, "/plain/path");
    EXPECT_FALSE(request.hasQuery);
}

// For a form post the merged parameters move into the body, encoded and ordered as in a query, and
// the URL carries none. Content-Length counts the encoded bytes: the value "1 2" counts as the
// five bytes of 1%202.
TEST_F(KvWebTest, FormPostCarriesTheBodyItsLengthAndContentType)
{
    replyData("POST", rest("form"), "{}");
    NrVariant params;
    params.initAsDictionary();
    params["z"] = NrVariant("1 2");
    NrVariant data;
    ASSERT_TRUE(web->post("form", params, data));
    const auto request = onlyRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_FALSE(request.hasQuery);
    const std::string body = std::string("apikey=") + kApiKey + "&" + kAppPairs + "&format=json&z=1%202";
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
}

// params is not made a dictionary here, so this also shows that call accepts a plain empty
// variant. The system's name and version are read at run time, which keeps the expected text right
// on each machine.
TEST_F(KvWebTest, UserAgentNamesTheApplicationAndTheSystem)
{
    replyData("GET", rest("m"), "{}");
    NrVariant params;
    NrVariant data;
    ASSERT_TRUE(web->call("m", params, data));
    const auto os = osNameAndVersion();
    const auto request = onlyRequest();
    EXPECT_EQ(request.header("User-Agent"),
              "Norvane Updater/1.09 (" + os.first + " " + os.second + ") Norvane_WWW/0.1");
    // A header added next to a default one, instead of replacing it, would give a count of two.
    EXPECT_EQ(request.headerCount("User-Agent"), 1);
}

// The multipart body is compared byte for byte. The fields come first in key order with the
// envelope merged in, and the file part comes last. Values stand in their parts as they are, so
// the application name keeps its blank instead of %20.
TEST_F(KvWebTest, MultipartBodyHasTheFixedBoundaryPartsAndFile)
{
    replyData("POST", rest("up"), "{\"stored\":1}");
    NrVariant params;
    params.initAsDictionary();
    params["public"] = NrVariant("1");
    // The explicit length of 12 keeps the bytes after the NUL. The content also holds a line end
    // followed by two hyphens, the start of a delimiter line, which must pass through unchanged.
    const std::string file("pre\0set\r\n--x", 12);
    NrBuffer preset(file.data(), file.size());
    NrVariant data;
    ASSERT_TRUE(web->postData("up", params, preset, data));
    EXPECT_EQ(data["stored"].toUInt32(), 1u);

    // Builds one field as the client should write it: delimiter line, disposition header, blank
    // line, value, line end.
    auto part = [](const std::string& name, const std::string& value) {
        return "--0xKhTmLbOuNdArY\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    const std::string fileHead = "--0xKhTmLbOuNdArY\r\n"
                                 "Content-Disposition: form-data; name=\"upload\"; filename=\"NrPreset.nrt\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n";
    // The line end before the closing delimiter belongs to the delimiter and not to the file, so a
    // reader gets back exactly the 12 bytes.
    const std::string tail = "\r\n--0xKhTmLbOuNdArY--\r\n";
    const std::string expected = part("apikey", kApiKey) + part("appname", "Norvane Updater") + part("appver", "1.09")
        + part("format", "json") + part("public", "1") + fileHead + file + tail;
    const auto request = onlyRequest();
    EXPECT_EQ(request.body, expected);
    EXPECT_EQ(request.header("Content-Type"), "multipart/form-data; charset=utf-8; boundary=0xKhTmLbOuNdArY");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(expected.size()));

    // An empty file still sends its part, with nothing before the closing line end.
    NrBuffer empty;
    // The second expected body is the first with the file and the tail cut off and the tail put
    // back, so the file's headers are followed directly by the closing delimiter.
    ASSERT_TRUE(web->postData("up", params, empty, data));
    EXPECT_EQ(onlyRequest().body, expected.substr(0, expected.size() - file.size() - tail.size()) + tail);
}

// Names and values go into the multipart text unescaped, so a line break in one could end a header
// or begin a new line of the body. CR and LF are refused singly as well as together, in the name
// and in the value.
TEST_F(KvWebTest, MultipartRefusesLineBreaksInNamesAndValues)
{
    replyData("POST", rest("up"), "{}");
    const char* const bad[][2] = {{"name", "a\r\nb"}, {"na\nme", "v"}, {"name", "v\r"}};
    for (const auto& field : bad) {
        NrVariant params;
        params.initAsDictionary();
        params[field[0]] = NrVariant(field[1]);
        NrBuffer file;
        NrVariant data;
        EXPECT_FALSE(web->postData("up", params, file, data));
        EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrInvalidParameters);
        EXPECT_STRNE(KvWeb::lastErrorString().getChars(), "");
    }
    // Checked once after the loop: a request from one of the three refused calls would still be in
    // the list.
    EXPECT_TRUE(requests().empty());
}

// A double quote in a name would end the quoted name early and let the rest be read as further
// header fields. In a file the boundary counts only where a delimiter could stand, at the file's
// start or after a line end; the same characters within a line are sent.
TEST_F(KvWebTest, MultipartRefusesAQuotedNameAndAFileHoldingTheBoundary)
{
    replyData("POST", rest("up"), "{}");
    struct Case {
        const char* what;
        const char* name;
        // A std::string, because one case holds a NUL and a plain C string would end there.
        std::string file;
        bool sent;
    } cases[] = {
        {"quote in a name", "na\"me", "preset", false},
        {"name that closes its quote", "x\"; filename=\"evil", "preset", false},
        {"file opening with the boundary", "public", "--0xKhTmLbOuNdArY\r\nContent-Disposition: x", false},
        {"boundary after a line end", "public", std::string("pre\0\r\n--0xKhTmLbOuNdArY--\r\n", 25), false},
        {"boundary inside a line", "public", "pre--0xKhTmLbOuNdArY", true},
        {"a partial boundary at the end", "public", "pre\r\n--0xKhTmLbOuNdAr", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case counts its requests from zero; a request left over from a case that was sent
        // would spoil the next count.
        ASSERT_TRUE(service().clearRequests());
        NrVariant params;
        params.initAsDictionary();
        params[c.name] = NrVariant("1");
        NrBuffer file(c.file.data(), c.file.size());
        NrVariant data;
        EXPECT_EQ(web->postData("up", params, file, data), c.sent);
        if (c.sent) {
            EXPECT_EQ(requests().size(), 1u);
            continue;
        }
        EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrInvalidParameters);
        EXPECT_STRNE(KvWeb::lastErrorString().getChars(), "");
        EXPECT_TRUE(requests().empty());
    }
}

// An envelope reply may be as long as the ceiling and no longer, whether it comes by GET or by
// POST. The ceiling is lowered to 65536 bytes here, which keeps the bodies small and gives the
// number in the expected error text.
TEST_F(KvWebTest, EnvelopeRepliesStopAtTheirCeiling)
{
    EXPECT_EQ(web->maxEnvelopeReplyBytes(), KvWeb::kDefaultMaxEnvelopeReplyBytes);
    EXPECT_EQ(web->maxDownloadBytes(), KvWeb::kDefaultMaxDownloadBytes);
    const uint64_t ceiling = 64 * 1024;
    web->setReplyCeilings(ceiling, 1024 * 1024);
    EXPECT_EQ(web->maxEnvelopeReplyBytes(), ceiling);

    // A reply envelope of exactly n bytes.
    const std::string head = "{\"result\":{\"status\":\"OK\",\"data\":{\"pad\":\"";
    const std::string tail = "\"}}}";
    // The JSON around the padding takes 40 + 4 = 44 bytes, so a reply at the ceiling holds 65536 -
    // 44 = 65492 letters. sized needs n to be at least this frame, as the unsigned subtraction
    // would wrap below it.
    const size_t frame = head.size() + tail.size();
    auto sized = [&](size_t n) { return head + std::string(n - frame, 'p') + tail; };
    // endless makes the service go on sending after the body, so the client has to count while it
    // reads and not once the reply is complete. announced is the length the service claims, with
    // -1 in the cases that claim none of their own. The last case claims 2^40 bytes for a body of
    // two, so the announced length alone must cause the refusal.
    struct Case {
        const char* what;
        std::string body;
        bool endless;
        long long announced;
        bool ok;
    } cases[] = {
        {"at the ceiling", sized(ceiling), false, -1, true},
        {"one byte over", sized(ceiling + 1), false, -1, false},
        {"without end", "{\"result\":", true, -1, false},
        {"a huge length announced", "{}", false, 1ll << 40, false},
    };
    for (bool viaPost : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (viaPost ? " (post)" : " (get)"));
            NrTestWebService::Reply r;
            r.body = c.body;
            r.contentType = "application/json";
            r.endless = c.endless;
            r.contentLength = c.announced;
            ASSERT_TRUE(service().setReply("*", rest("m"), r));
            NrVariant params;
            NrVariant data;
            const bool ok = viaPost ? web->post("m", params, data) : web->call("m", params, data);
            EXPECT_EQ(ok, c.ok);
            if (c.ok) {
                EXPECT_EQ(data["pad"].toString().getByteLength(), ceiling - frame);
                continue;
            }
            // A reply cut off by the ceiling is reported as a transport failure and not as
            // malformed JSON, even where the part already received would not parse.
            EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrTransport);
            EXPECT_STREQ(KvWeb::lastErrorString().getChars(), "The reply is larger than the limit of 65536 bytes");
        }
    }
}

// What the envelope makes of each reply.
TEST_F(KvWebTest, ReplyDecisionTable)
{
    // The rows show the order of the decisions. The body must parse, result must be an object, and
    // status must be exactly OK, with case and blanks counting. A refusal keeps the service's own
    // code and message even under HTTP 403, while an OK under 404 or 500 becomes a transport
    // failure. Codes given as text are read up to the first non-digit, so "12abc" gives 12 and
    // "abc" gives 0.
    struct Case {
        const char* what;
        std::string body;
        int status;
        bool result;
        int code;        // kUntouched: the preset failure stays
        const char* text;
        bool emptyData;
    };
    // A marker for the table only: such rows are compared with the error that presetError left
    // behind, not with this number.
    constexpr int kUntouched = 1000;
    const Case cases[] = {
        {"accepted", envelope("\"OK\"", "", "", "{\"x\":5}"), 200, true, kUntouched, "", false},
        {"lower-case ok", envelope("\"ok\"", "12", "\"Bad thing\"", "{\"x\":5}"), 200, false, 12, "Bad thing", true},
        {"status with a blank", envelope("\"OK \"", "3", "\"b\"", "{}"), 200, false, 3, "b", true},
        {"numeric text code", envelope("\"FAIL\"", "\"12abc\"", "\"t\"", ""), 200, false, 12, "t", true},
        {"negative code", envelope("\"FAIL\"", "-42", "\"t\"", ""), 200, false, -42, "t", true},
        {"code without digits", envelope("\"FAIL\"", "\"abc\"", "\"t\"", ""), 200, false, 0, "t", true},
        {"code missing", envelope("\"FAIL\"", "", "\"no code\"", ""), 200, false, 0, "no code", true},
        {"status missing", envelope("", "7", "\"s\"", ""), 200, false, 7, "s", true},
        {"no result", "{\"other\":1}", 200, false, 0, "The service's reply holds no result", true},
        {"top-level array", "[1,2]", 200, false, 0, "The service's reply holds no result", true},
        {"result not an object", "{\"result\":\"OK\"}", 200, false, 0, "The service's reply holds no result", true},
        {"refusal without a message", envelope("\"FAIL\"", "12", "", ""), 200, false, 12,
         "The service reported a failure (code 12) without a message", true},
        {"refusal with an empty message", envelope("\"FAIL\"", "", "\"\"", ""), 200, false, 0,
         "The service reported a failure without a message", true},
        {"ok with an error status", envelope("\"OK\"", "", "", "{\"x\":5}"), 500, false, KvWeb::kErrTransport,
         "The service answered with HTTP status 500", true},
        {"ok without data, error status", envelope("\"OK\"", "", "", ""), 404, false, KvWeb::kErrTransport,
         "The service answered with HTTP status 404", true},
        {"refusal with an error status", envelope("\"FAIL\"", "3", "\"Locked out\"", ""), 403, false, 3,
         "Locked out", true},
        {"ok below the error statuses", envelope("\"OK\"", "", "", "{\"x\":5}"), 203, true, kUntouched, "", false},
        {"data null", envelope("\"OK\"", "", "", "null"), 200, true, KvWeb::kErrNoData, "No data received", true},
        {"data missing", envelope("\"OK\"", "", "", ""), 200, true, KvWeb::kErrNoData, "No data received", true},
        {"data empty text", envelope("\"OK\"", "", "", "\"\""), 200, true, kUntouched, "", false},
        {"html error page", "<html><body>Internal error</body></html>", 500, false, KvWeb::kErrMalformedJson,
         "Malformed JSON data", true},
        {"truncated json", "{\"result\":{\"status\":\"OK\"", 200, false, KvWeb::kErrMalformedJson,
         "Malformed JSON data", true},
        {"empty body", "", 200, false, KvWeb::kErrNoData, "No data received", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NrTestWebService::Reply r;
        r.body = c.body;
        r.status = c.status;
        r.contentType = "application/json";
        ASSERT_TRUE(service().setReply("GET", rest("decide"), r));
        // Set again before each call, because an accepted reply leaves the last error as it was.
        // Callers therefore have to look at the return value first: a true result can stand next
        // to an old error, or next to kErrNoData when the reply held no data.
        presetError();
        NrVariant params;
        // Goes in as a number, so a dictionary or a string found afterwards must have come from
        // the call.
        NrVariant data(7);
        EXPECT_EQ(web->call("decide", params, data), c.result);
        if (c.code == kUntouched) {
            EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrPasswordsDiffer);
        } else {
            EXPECT_EQ(KvWeb::lastErrorCode(), c.code);
            EXPECT_STREQ(KvWeb::lastErrorString().getChars(), c.text);
        }
        // An empty string counts as data and arrives as a string, whereas null or absent data
        // leaves the variant empty. The last branch is for that one row.
        if (c.emptyData)
            EXPECT_EQ(data.getCount(), 0u);
        else if (data.getDictionary())
            EXPECT_EQ(data["x"].toUInt32(), 5u);
        else
            EXPECT_EQ(data.getType(), static_cast<unsigned>(kNrVariantString));
    }
}

// The limit counts characters, not bytes, and the ellipsis comes on top of it. A text of exactly
// the limit stays whole, and one character more brings the cut.
TEST(KvWebReplyTest, ShownTextIsCutAfterItsCharacterLimit)
{
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string limit(KvWebReply::kMaxShownTextChars, 'a');
    std::string accented; // two bytes a character
    // Five characters over the limit at two bytes each. The cut must fall after 2 *
    // kMaxShownTextChars bytes; counting bytes instead would keep only half as many characters.
    for (size_t i = 0; i < KvWebReply::kMaxShownTextChars + 5; ++i)
        accented += "\xC3\xA9";
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"Locked out", "Locked out"},
        {limit, limit},
        {limit + "b", limit + ellipsis},
        {accented, accented.substr(0, 2 * KvWebReply::kMaxShownTextChars) + ellipsis},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KvWebReply::shownText(c.in.c_str()).getChars(), c.out) << c.in.size();
}

// The message of 1048576 letters is read in full, since the service's code 9 comes back and not a
// transport failure. The cut is made before the text is stored as the last error, so a caller gets
// the short form.
TEST_F(KvWebTest, AServiceTextOfAMegabyteReachesTheCallerCut)
{
    const std::string huge(1 << 20, 'x');
    reply("GET", rest("m"), envelope("\"FAIL\"", "9", "\"" + huge + "\"", ""));
    NrVariant params;
    NrVariant data;
    EXPECT_FALSE(web->call("m", params, data));
    EXPECT_EQ(KvWeb::lastErrorCode(), 9);
    EXPECT_EQ(std::string(KvWeb::lastErrorString().getChars()),
              std::string(KvWebReply::kMaxShownTextChars, 'x') + "\xE2\x80\xA6");
}

// Two ways to get no reply: a connection that closes after it was accepted, and a port where
// nothing listens. The text is only required not to be empty, since its wording belongs to the
// HTTP layer.
TEST_F(KvWebTest, TransportFailuresCarryTheHttpLayersText)
{
    NrTestWebService::Reply dropped;
    dropped.closeWithoutReply = true;
    ASSERT_TRUE(service().setReply("GET", rest("drop"), dropped));
    NrVariant params;
    NrVariant data;
    EXPECT_FALSE(web->call("drop", params, data));
    EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrTransport);
    EXPECT_STRNE(KvWeb::lastErrorString().getChars(), "");

    // The running client has to be ended first, because initialize keeps the first call's values
    // while a user remains. web is then fetched again so that it refers to the new client.
    KvWeb::terminate();
    const std::string closed = "127.0.0.1:" + std::to_string(NrTestWebService::closedPort());
    KvWeb::initialize(kAppName, kAppVersion, kApiKey, closed.c_str(), "", 0, service().caFile().c_str());
    web = KvWeb::sharedInstance();
    EXPECT_FALSE(web->call("m", params, data));
    EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrTransport);
    EXPECT_STRNE(KvWeb::lastErrorString().getChars(), "");
}

TEST_F(KvWebTest, CertificateIsVerifiedAgainstTheGivenBundleOnly)
{
    KvWeb::terminate();
    // Without the local CA the service's certificate is not trusted.
    KvWeb::initialize(kAppName, kAppVersion, kApiKey, service().host().c_str(), "", 0, "");
    web = KvWeb::sharedInstance();
    // A good reply is ready, so the certificate is the only thing that can make the call fail. The
    // empty request list afterwards shows that the connection ended before the request and its API
    // key were sent.
    replyData("GET", rest("m"), "{}");
    NrVariant params;
    NrVariant data;
    EXPECT_FALSE(web->call("m", params, data));
    EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrTransport);
    EXPECT_TRUE(requests().empty());
}

// Counting of users, without the fixture's own initialisation.
TEST(KvWebLifecycleTest, CallsFailWithoutAUserAndTheFirstInitialisationHolds)
{
    // There is no fixture here to prepare the service, so the test resets it itself. It also needs
    // the user count to be zero at the start, which holds as long as each earlier test ended its
    // own initialisation.
    ASSERT_TRUE(service().running());
    ASSERT_TRUE(service().reset());
    NrTestWebService::Reply r;
    r.json = envelope("\"OK\"", "", "", "{}");
    ASSERT_TRUE(service().setReply("*", rest("m"), r));
    NrVariant params;
    NrVariant data;

    // Before any initialisation.
    EXPECT_FALSE(KvWeb::sharedInstance()->call("m", params, data));
    EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrNoAppName);
    EXPECT_STREQ(KvWeb::lastErrorString().getChars(), "No app name specified");

    KvWeb::initialize(kAppName, kAppVersion, kApiKey, service().host().c_str(), "", 0, service().caFile().c_str());
    // This call only raises the count to two; its name, key and host are ignored. The terminate
    // after it brings the count back to one, so the client stays alive with the first values.
    KvWeb::initialize("Other", "2.0", "ffffffffffffffffffffffffffffffff", "other.invalid", "", 2, "");
    KvWeb::terminate();
    // Still the first call's values.
    EXPECT_EQ(std::string(KvWeb::sharedInstance()->getHost().getChars()), service().host());
    EXPECT_TRUE(KvWeb::sharedInstance()->call("m", params, data));
    EXPECT_EQ(pairMap(service().requests().back().query)["appname"], "Norvane%20Updater");

    // The count reaches zero here and the client's settings go with it, so the calls that follow
    // are refused for want of a name before they reach the network.
    KvWeb::terminate();
    ASSERT_TRUE(service().clearRequests());
    // After the last terminate: a fresh client without a name.
    EXPECT_EQ(std::string(KvWeb::sharedInstance()->getHost().getChars()), KvWeb::kDefaultHost);
    EXPECT_FALSE(KvWeb::sharedInstance()->call("m", params, data));
    EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrNoAppName);
    EXPECT_FALSE(KvWeb::sharedInstance()->post("m", params, data));
    EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrNoAppName);
    // A third terminate changes nothing: one initialisation is one user again.
    KvWeb::terminate();
    // Had the extra terminate taken the count to -1, this call would only bring it back to 0. The
    // new version error proves that these values were taken, and the empty host gives the default
    // one.
    KvWeb::initialize(kAppName, "", kApiKey, "", "", 0, "");
    EXPECT_EQ(std::string(KvWeb::sharedInstance()->getHost().getChars()), KvWeb::kDefaultHost);
    // The host is now the default one and not the test service, so the version check has to stop
    // the call before it connects.
    EXPECT_FALSE(KvWeb::sharedInstance()->call("m", params, data));
    EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrNoAppVersion);
    KvWeb::terminate();
    EXPECT_TRUE(service().requests().empty());
}

// Runs one fixed series of calls at a chosen log level and returns what it wrote to standard
// error. The level is part of initialisation, so each change of level goes through relog.
class KvWebLogTest : public KvWebTest {
protected:
    int logLevel() const override { return fLevel; }
    // The order matters: terminate frees the client, the level is stored, and SetUp then
    // initialises with it. With the client still in use, initialize would keep the old level. One
    // terminate and one SetUp also leave the user count as it was.
    void relog(int level)
    {
        KvWeb::terminate();
        fLevel = level;
        SetUp();
    }
    // A run of calls that shows every credential: sign-in, token calls,
    // a download with usid, an API-key call, a failure.
    std::string exercise()
    {
        // Clears the replies and requests of an earlier run, so that each level sees the same
        // series.
        service().reset();
        replyData("POST", rest("login"), "{\"token\":\"tok-9f8e7d6c\"}");
        replyData("GET", rest("user"), "{}");
        reply("GET", rest("bad"), envelope("\"FAIL\"", "12", "\"Bad thing\"", ""));
        NrTestWebService::Reply image;
        image.body = "IMAGE";
        service().setReply("GET", "/getrelease", image);
        service().setReply("GET", rest("patchvault/tone"), image);

        // Starts after the service is prepared, so that the text holds what the client writes
        // during the calls.
        StderrCapture capture;
        NrVariant params;
        NrVariant data;
        // Without a token the first user call carries the API key; after login the same call
        // carries the token. Both credentials thus pass through the log.
        web->logout();
        web->call("user", params, data);
        web->login("alice", "s3cretPassw0rd");
        web->call("user", params, data);
        web->call("bad", params, data);
        NrBuffer buffer;
        web->getFWUpdateImageForRelease(77, buffer);
        web->getToneData(5, buffer);
        // No reply is set for this path, and what comes back is not JSON. That gives the second
        // error line expected at level 1.
        web->createUser("bob", "b@example.invalid", "An0therSecret", "An0therSecret", true);
        return capture.finish();
    }
    // Level 0 writes nothing, 1 writes the errors, and 2 adds the trace of each request.
    int fLevel = 0;
};

// Levels 0 and 1 are compared in full, so a stray line fails the test. At level 2 the expected
// lines are searched for one by one, since other trace lines may stand between them.
TEST_F(KvWebLogTest, LevelsAndNoSecretOnStandardError)
{
    EXPECT_EQ(exercise(), "");

    relog(1);
    EXPECT_EQ(exercise(), "KvWeb ERROR: calling method bad: 12 - Bad thing\n"
                          "KvWeb ERROR: calling method user/create: -5 - Malformed JSON data\n");

    relog(2);
    const std::string traces = exercise();
    const std::string base = "https://" + service().host();
    // Only the values of apikey, token, pass and usid are masked. The keys stay visible, and so do
    // the user name and the ids, which keeps the trace useful for finding a failed call.
    for (const std::string& line : {
             "httpGet url: " + base + "/api/rest/v1/user?apikey=***&" + kAppPairs + "&format=json\n",
             std::string("calling (post) method: login\n"),
             "httpPost url: " + base + "/api/rest/v1/login\n",
             std::string("logging in with alice to ") + service().host() + "\n",
             std::string("TO POST: apikey=***&") + kAppPairs + "&format=json&pass=***&user=alice\n",
             "httpGet url: " + base + "/api/rest/v1/user?" + kAppPairs + "&format=json&token=***\n",
             std::string("KvWeb ERROR: calling method bad: 12 - Bad thing\n"),
             "httpGet url: " + base + "/getrelease?rid=77&usid=***\n",
             "httpGet url: " + base + "/api/rest/v1/patchvault/tone?id=5&token=***\n",
         }) {
        EXPECT_NE(traces.find(line), std::string::npos) << line << "\nin:\n" << traces;
    }
    // The passwords and the token consist of letters, digits and hyphens, which encoding leaves as
    // they are, so a plain search would find them in an encoded body too.
    for (const char* secret : {"tok-9f8e7d6c", "s3cretPassw0rd", "An0therSecret", kApiKey})
        EXPECT_EQ(traces.find(secret), std::string::npos) << secret;
}

} // namespace
