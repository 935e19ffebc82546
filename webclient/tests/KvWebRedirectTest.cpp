/*
 * Checks how the web client treats redirects, using two local HTTPS services in place of remote
 * hosts. A test plants a redirect on the first service, with the final answer behind it at a
 * chosen target, makes a client call and then reads the services' request logs to see which hosts
 * heard of it. Calls that carry a credential must stop at a change of host, while redirects on the
 * same host are followed. Firmware downloads and raw calls without credentials may leave the host.
 * The services are shared by the tests, so SetUp and many of the loops reset them before planting
 * new replies.
 */
#include "support/KvWebTestSupport.h"

#include "KvWebReply.h"

#include <memory>
#include <string>

using namespace kvwebtest;

namespace {

// A second service on another port of the same machine, trusted through the
// first one's CA: to the client another host, as is the first service under
// its second name (localhost).
NrTestWebService& otherService()
{
    static NrTestWebService instance;
    return instance;
}

// Sent as the body of each planted redirect, so a client that kept this page instead of the
// target's answer, or joined the two, would fail the checks on the reply.
const char kRedirectPage[] = "<html><body>Moved</body></html>";

class KvWebRedirectTest : public KvWebTest {
protected:
    // The first service is passed along so that the second one's certificate comes from the same
    // CA; otherwise a connection could fail on trust before the redirect rule is ever reached.
    static void SetUpTestSuite() { otherService().start(0, &service()); }
    static void TearDownTestSuite() { otherService().stop(); }

    void SetUp() override
    {
        KvWebTest::SetUp();
        ASSERT_TRUE(otherService().running()) << "the second web service did not start";
        ASSERT_TRUE(otherService().reset());
    }

    // path answers with a redirect of the given status to location.
    void redirect(const std::string& path, int status, const std::string& location)
    {
        // The route is set for method "*", so it answers the GET calls and the sign-in POST alike.
        // A failed ASSERT in this helper ends only the helper, not the test that called it.
        NrTestWebService::Reply r;
        r.status = status;
        r.body = kRedirectPage;
        r.contentType = "text/html";
        r.headers = {{"Location", location}};
        ASSERT_TRUE(service().setReply("*", path, r));
    }

    // Where a redirect may point: another host, or this one.
    enum Target { kOtherName, kOtherPort, kSameHost, kSameHostRelative };
    static std::string where(Target target)
    {
        switch (target) {
        case kOtherName:
            return "localhost name";
        case kOtherPort:
            return "other port";
        case kSameHost:
            return "same host";
        case kSameHostRelative:
            return "same host, relative";
        }
        // Each enumerator has returned by now; this line only gives the function a value on the
        // path the compiler still sees.
        return "";
    }
    // The URL of path at the target; the services behind it answer with reply.
    std::string at(Target target, const std::string& path, const NrTestWebService::Reply& reply)
    {
        // Only kOtherPort is a separate process. kOtherName reaches the first service under its
        // second name, so a followed redirect of that kind appears in service().requests() and not
        // in the other service's log.
        NrTestWebService& server = target == kOtherPort ? otherService() : service();
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void.
        EXPECT_TRUE(server.setReply("*", path, reply));
        switch (target) {
        case kOtherName:
            return "https://" + service().namedHost() + path;
        case kOtherPort:
            return "https://" + otherService().host() + path;
        case kSameHost:
            return "https://" + service().host() + path;
        case kSameHostRelative:
            return path;
        }
        return "";
    }
    // The Host header a request to this target must carry, and the name the client's error must
    // quote. Both same-host targets give service().host(), since a relative Location keeps the
    // host of the call.
    static std::string hostOf(Target target)
    {
        return target == kOtherName ? service().namedHost()
                                    : target == kOtherPort ? otherService().host() : service().host();
    }
};

// Wraps data as a successful envelope, so a followed redirect ends in an answer the client would
// accept. A refusal can then come only from the redirect rule and not from a bad reply.
NrTestWebService::Reply envelopeReply(const std::string& data)
{
    NrTestWebService::Reply r;
    r.json = envelope("\"OK\"", "", "", data);
    return r;
}

// The calls that carry a credential, each with the path it goes to; run
// returns the call's result.
struct CredentialCall {
    // Shown by SCOPED_TRACE, to tell which call a failure belongs to.
    const char* name;
    std::string path;
    // A plain function pointer is enough because the lambdas in the table capture nothing; each
    // gets the client as its argument.
    bool (*run)(KvWeb& web);
};

// A new client call that sends the token or password belongs in this table: the test below runs
// each entry against four statuses and two foreign targets, 3 x 4 x 2 = 24 rounds at present.
const CredentialCall kCredentialCalls[] = {
    {"sign-in", rest("login"), [](KvWeb& web) { return web.login("someone", "secret"); }},
    {"envelope call", rest("user"),
     [](KvWeb& web) {
         NrVariant data;
         return web.getUser(data);
     }},
    {"preset download", rest("patchvault/tone"),
     [](KvWeb& web) {
         NrBuffer data;
         return web.getToneData(7, data);
     }},
};

TEST_F(KvWebRedirectTest, ACallWithCredentialsFollowsNoRedirectToAnotherHost)
{
    for (const CredentialCall& call : kCredentialCalls) {
        for (int status : {301, 302, 307, 308}) {
            for (Target target : {kOtherName, kOtherPort}) {
                SCOPED_TRACE(std::string(call.name) + ", " + std::to_string(status) + " to " + where(target));
                // Both logs must be empty before the call, since the counts below are meant for
                // this round alone.
                ASSERT_TRUE(service().reset());
                ASSERT_TRUE(otherService().reset());
                // Followed, the other host's token would sign the user in.
                const std::string location = at(target, "/elsewhere", envelopeReply(R"({"token":"stolen"})"));
                redirect(call.path, status, location);

                EXPECT_FALSE(call.run(*web));
                EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrTransport);
                const std::string error = KvWeb::lastErrorString().getChars();
                // The message has to name the refused host, which tells this refusal from other
                // transport errors that share the same code.
                EXPECT_NE(error.find("another host (" + hostOf(target) + ")"), std::string::npos) << error;
                EXPECT_FALSE(web->hasToken());

                // Only the configured host heard of the call.
                const auto seen = service().requests();
                // For kOtherName this count is what proves the refusal: a followed redirect would
                // arrive at the same service as a second request. For kOtherPort the empty log of
                // the other service proves it.
                ASSERT_EQ(seen.size(), 1u);
                EXPECT_EQ(seen[0].path, call.path);
                EXPECT_EQ(seen[0].header("Host"), service().host());
                EXPECT_TRUE(otherService().requests().empty());
            }
        }
    }
}

TEST_F(KvWebRedirectTest, ASignInRedirectedOnItsOwnHostIsFollowed)
{
    // The status decides what the second request looks like. After 301 and 302 the sign-in POST
    // becomes a GET and the form is dropped; 307 and 308 repeat the method and the body unchanged.
    struct Case {
        int status;
        Target target;
        const char* method; // at the target
        bool formAgain;     // the target receives the form, password included
    } cases[] = {
        {301, kSameHost, "GET", false},
        {302, kSameHostRelative, "GET", false},
        {302, kSameHost, "GET", false},
        {307, kSameHost, "POST", true},
        {308, kSameHostRelative, "POST", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " to " + where(c.target));
        ASSERT_TRUE(service().reset());
        // Drops the token of the round before; without this, hasToken() below could be true
        // although the present sign-in brought none.
        web->logout();
        redirect(rest("login"), c.status, at(c.target, rest("signin"), envelopeReply(R"({"token":"tok-2"})")));

        EXPECT_TRUE(web->login("someone", "secret")) << KvWeb::lastErrorString().getChars();
        EXPECT_TRUE(web->hasToken());
        const auto seen = service().requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].path, rest("signin"));
        EXPECT_EQ(seen[1].method, c.method);
        EXPECT_EQ(seen[1].header("Host"), service().host());
        // The password field serves as the sign that the form was sent again: for 302 the count is
        // 0, for 307 it is 1, and then the whole body must equal the first one.
        EXPECT_EQ(pairMap(seen[1].body).count("pass"), c.formAgain ? 1u : 0u);
        if (c.formAgain) {
            EXPECT_EQ(seen[1].body, seen[0].body);
        }
    }
}

TEST_F(KvWebRedirectTest, AnEnvelopeCallRedirectedOnItsOwnHostIsFollowed)
{
    // This call is a GET from the start, so the four statuses must all lead to the same second
    // request, unlike the sign-in above.
    for (int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(service().reset());
        redirect(rest("user"), status, at(kSameHost, rest("user/moved"), envelopeReply(R"({"name":"someone"})")));
        NrVariant data;
        ASSERT_TRUE(web->getUser(data)) << KvWeb::lastErrorString().getChars();
        // The redirect's own page is not part of the reply.
        EXPECT_EQ(KvWebReply::readText(data, "name"), "someone");
        const auto seen = service().requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].path, rest("user/moved"));
        EXPECT_EQ(seen[1].method, "GET");
        EXPECT_EQ(seen[1].header("Host"), service().host());
    }
}

// The archive may be served from another https host; what goes there is the
// URL the service named, and no credential of the client.
TEST_F(KvWebRedirectTest, TheFirmwareDownloadFollowsHttpsToAnotherHostWithoutTheToken)
{
    signIn("tok-download");
    NrTestWebService::Reply archive;
    // The length is given because the archive holds a NUL after its first five bytes; without it
    // the string would end there and the test would not cover binary data.
    archive.body = std::string("IMGAR\0\x01\x02", 8);
    for (int status : {302, 307}) {
        for (Target target : {kOtherName, kOtherPort}) {
            SCOPED_TRACE(std::to_string(status) + " to " + where(target));
            ASSERT_TRUE(service().reset());
            ASSERT_TRUE(otherService().reset());
            redirect("/getrelease", status, at(target, "/files/release-9.imgar", archive));

            NrBuffer image;
            ASSERT_TRUE(web->getFWUpdateImageForRelease(9, image)) << KvWeb::lastErrorString().getChars();
            EXPECT_EQ(text(image), archive.body);

            auto seen = service().requests();
            ASSERT_FALSE(seen.empty());
            // The first request does carry the token, as usid. That makes the later checks
            // meaningful: there is a token that could leak to the second host.
            EXPECT_EQ(pairMap(seen[0].query)["usid"], "tok-download");
            // With kOtherPort the second hop is in the other service's log, with kOtherName in the
            // first one's. Joining the logs puts the hop at index 1 in both cases.
            if (target == kOtherPort) {
                const auto more = otherService().requests();
                seen.insert(seen.end(), more.begin(), more.end());
            }
            ASSERT_EQ(seen.size(), 2u);
            const auto& hop = seen[1];
            EXPECT_EQ(hop.header("Host"), hostOf(target));
            EXPECT_EQ(hop.method, "GET");
            // The Location has no query, so anything here would be parameters the client carried
            // over from its first URL, such as rid or usid.
            EXPECT_EQ(hop.query, "");
            EXPECT_EQ(hop.body, "");
            // All headers are searched, not just those for authorization: a Referer quoting the
            // first URL, for example, would hand over its usid too.
            for (const auto& header : hop.headers)
                EXPECT_EQ(header.second.find("tok-download"), std::string::npos) << header.first;
        }
    }
}

TEST_F(KvWebRedirectTest, ARawCallWithoutCredentialsMayFollowToAnotherHost)
{
    NrTestWebService::Reply page;
    page.body = "the page";
    redirect("/plain/page", 302, at(kOtherName, "/plain/other", page));
    NrVariant params;
    params.initAsDictionary();
    params["lang"] = NrVariant("en");
    NrBuffer reply;
    ASSERT_TRUE(web->httpGet("plain/page", params, reply, false));
    EXPECT_EQ(text(reply), "the page");

    // The same call with the API key among its parameters stays.
    ASSERT_TRUE(service().reset());
    redirect("/plain/page", 302, at(kOtherName, "/plain/other", page));
    params["key"] = NrVariant(kApiKey);
    EXPECT_FALSE(web->httpGet("plain/page", params, reply, false));
    // The buffer still held "the page" from the call before, so a size of 0 shows that a refused
    // call clears it.
    EXPECT_EQ(reply.size(), 0u);
    // The target is the same service under its other name, so a followed redirect would make this
    // 2.
    EXPECT_EQ(service().requests().size(), 1u);
}

TEST_F(KvWebRedirectTest, ARedirectLoopEndsWithAnError)
{
    // The Location is the path itself, so each answer leads back to the same route and only the
    // client's own limit ends the call.
    redirect("/plain/loop", 302, "/plain/loop");
    NrVariant params;
    NrBuffer reply;
    EXPECT_FALSE(web->httpGet("plain/loop", params, reply, false));
    EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrTransport);
    EXPECT_NE(std::string(KvWeb::lastErrorString().getChars()).find("Too many redirects"), std::string::npos);
    // The original request plus 16 followed redirects make 17; the redirect in the 17th answer is
    // not followed any more.
    EXPECT_EQ(service().requests().size(), 17u);
}

} // namespace
