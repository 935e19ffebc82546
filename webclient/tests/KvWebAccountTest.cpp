/*
 * Tests of the account calls against a local test service: each sets canned replies, makes calls
 * through web and then inspects the requests that arrived or the error fields. Who is signed in is
 * judged mainly from outside, by nextCredential, which sends a ping and reports the credential it
 * carried. Since that helper expects a single recorded request, earlier ones must have been taken
 * or cleared before it runs.
 */
#include "support/KvWebTestSupport.h"

#include <string>

using namespace kvwebtest;

namespace {

class KvWebAccountTest : public KvWebTest {
protected:
    // The credential that the next envelope call carries: "apikey=..." or "token=...".
    std::string nextCredential()
    {
        replyData("GET", rest("ping"), R"({"ping":"pong"})");
        NrString out;
        EXPECT_TRUE(web->ping(out));
        EXPECT_STREQ(out.getChars(), "pong");
        auto sent = pairMap(onlyRequest().query);
        // Token and API key exclude each other: one of them must be there, never both.
        EXPECT_EQ(sent.count("apikey") + sent.count("token"), 1u);
        return sent.count("token") ? "token=" + sent["token"] : "apikey=" + sent["apikey"];
    }
    // What nextCredential returns when nobody is signed in.
    const std::string kKey = std::string("apikey=") + kApiKey;
};

TEST_F(KvWebAccountTest, SignInPostsTheCredentialsAndKeepsTheTokenAsText)
{
    // The token is a JSON number on purpose: it must come back as the text "12345".
    replyData("POST", rest("login"), R"({"token":12345})");
    ASSERT_TRUE(web->login("al ice", "p&ss=word"));
    const auto request = onlyRequest();
    EXPECT_EQ(request.method, "POST");
    // The pairs are expected in key order with escaped values: the space becomes %20, & becomes
    // %26 and = becomes %3D, so the password can't break up the body.
    EXPECT_EQ(request.body, kKey + "&" + kAppPairs + "&format=json&pass=p%26ss%3Dword&user=al%20ice");
    EXPECT_TRUE(web->hasToken());
    EXPECT_EQ(nextCredential(), "token=12345");

    // A second sign-in carries the held token; the new one replaces it.
    replyData("POST", rest("login"), R"({"token":"second"})");
    ASSERT_TRUE(web->login("bob", "pw"));
    const auto again = pairMap(onlyRequest().body);
    EXPECT_EQ(again.at("token"), "12345");
    EXPECT_EQ(again.count("apikey"), 0u);
    EXPECT_EQ(nextCredential(), "token=second");
}

TEST_F(KvWebAccountTest, EverySignInThatFailsLeavesNobodySignedIn)
{
    // The first three cases are accepted replies that fail in takeToken for want of a token; the
    // last two already fail in post. Both paths must clear the token.
    struct Case {
        const char* what;
        std::string body;
        bool drop;
        int code;
    } cases[] = {
        {"accepted without a token", envelope("\"OK\"", "", "", R"({"user":"x"})"), false, KvWeb::kErrOperationFailed},
        {"accepted without data", envelope("\"OK\"", "", "", ""), false, KvWeb::kErrOperationFailed},
        {"empty token", envelope("\"OK\"", "", "", R"({"token":""})"), false, KvWeb::kErrOperationFailed},
        {"refused", envelope("\"FAIL\"", "401", "\"Wrong password\"", ""), false, 401},
        {"connection dropped", "", true, KvWeb::kErrTransport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts signed in, otherwise a token left behind by the failed login would go
        // unnoticed.
        signIn("previous-user");
        NrTestWebService::Reply r;
        r.body = c.body;
        r.closeWithoutReply = c.drop;
        ASSERT_TRUE(service().setReply("POST", rest("login"), r));
        EXPECT_FALSE(web->login("other", "pw"));
        EXPECT_EQ(KvWeb::lastErrorCode(), c.code);
        // Removes the login request, so that the ping is the only one nextCredential finds.
        service().clearRequests();
        EXPECT_EQ(nextCredential(), kKey);
    }
}

TEST_F(KvWebAccountTest, SignOutForgetsTheToken)
{
    signIn("t1");
    EXPECT_EQ(nextCredential(), "token=t1");
    web->logout();
    EXPECT_FALSE(web->hasToken());
    EXPECT_EQ(nextCredential(), kKey);
}

TEST_F(KvWebAccountTest, CreateUserChecksThePasswordsFirst)
{
    // The passwords differ only in case, which must count as different, and no request may go out.
    EXPECT_FALSE(web->createUser("u", "e@x.invalid", "Secret", "secret", true));
    EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrPasswordsDiffer);
    EXPECT_STREQ(KvWeb::lastErrorString().getChars(), "Passwords don't match");
    EXPECT_TRUE(requests().empty());

    replyData("GET", rest("user/create"), R"({"token":"new-user"})");
    // Two empty passwords match, so the request is sent with an empty "password".
    ASSERT_TRUE(web->createUser("u", "e@x.invalid", "", "", false));
    auto sent = pairMap(onlyRequest().query);
    EXPECT_EQ(sent["user"], "u");
    // pairMap leaves values escaped, so the @ shows as %40.
    EXPECT_EQ(sent["email"], "e%40x.invalid");
    EXPECT_EQ(sent["password"], "");
    EXPECT_EQ(sent["optin"], "no");
    EXPECT_EQ(nextCredential(), "token=new-user");

    // Accepted, but without a token: creation is reported as failed although the request was sent.
    replyData("GET", rest("user/create"), R"({})");
    EXPECT_FALSE(web->createUser("u", "e", "p", "p", true));
    EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrOperationFailed);
    EXPECT_EQ(pairMap(onlyRequest().query)["optin"], "yes");
}

TEST_F(KvWebAccountTest, PasswordResetFailsOnlyWhenResetReadsAsOne)
{
    struct Case {
        const char* reset;
        // The text decides: 1, "1" and " 1abc" all read as 1 and fail the reset. true, "x" and a
        // missing member have no leading digits, read as 0 and pass, as does 2.
        bool result;
    } cases[] = {
        {"1", false}, {"\"1\"", false}, {"\" 1abc\"", false}, {"true", true}, {"0", true},
        {"2", true},  {"\"x\"", true},  {nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reset ? c.reset : "missing");
        replyData("GET", rest("user/reset_password"), c.reset ? std::string("{\"reset\":") + c.reset + "}" : "{}");
        EXPECT_EQ(web->resetPasswordwithUsername("u", "e"), c.result);
        if (!c.result) {
            EXPECT_EQ(KvWeb::lastErrorCode(), KvWeb::kErrOperationFailed);
        }
        const auto sent = pairMap(onlyRequest().query);
        EXPECT_EQ(sent.at("user"), "u");
        EXPECT_EQ(sent.at("email"), "e");
    }
}

TEST_F(KvWebAccountTest, AccountAndStoreAddressesCarryTheEscapedCookieOnlyWhenSignedIn)
{
    const std::string base = "https://" + service().host();
    // A space, & and = in the cookie show whether it stays one query value once escaped.
    replyData("GET", rest("user/magic_cookie"), R"({"magic_cookie":"a b&c=d"})");
    // Without a token the cookie is still asked for, with the API key.
    EXPECT_EQ(std::string(web->getAccountURL().getChars()), base + "/account/");
    EXPECT_EQ(pairMap(onlyRequest().query).count("apikey"), 1u);

    signIn("t");
    EXPECT_EQ(std::string(web->getAccountURL().getChars()), base + "/account/?action=login&mc=a%20b%26c%3Dd");
    EXPECT_EQ(std::string(web->getStoreURL().getChars()), base + "/store/?action=login&mc=a%20b%26c%3Dd");

    // An empty string, a number and null all give an empty cookie, so even a signed-in user gets
    // the plain address.
    for (const char* cookie : {"\"\"", "42", "null"}) {
        replyData("GET", rest("user/magic_cookie"), std::string("{\"magic_cookie\":") + cookie + "}");
        EXPECT_EQ(std::string(web->getStoreURL().getChars()), base + "/store/") << cookie;
    }
    // A refused cookie call must not cost the caller the address either.
    reply("GET", rest("user/magic_cookie"), envelope("\"FAIL\"", "1", "\"x\"", ""));
    EXPECT_EQ(std::string(web->getAccountURL().getChars()), base + "/account/");
}

TEST_F(KvWebAccountTest, FailedCallsLeaveTheOutputsEmpty)
{
    reply("GET", rest("ping"), envelope("\"FAIL\"", "1", "\"x\"", ""));
    // The old value makes the clearing visible: an output left untouched would still read "old".
    NrString out("old");
    EXPECT_FALSE(web->ping(out));
    EXPECT_STREQ(out.getChars(), "");

    reply("GET", rest("user"), envelope("\"FAIL\"", "1", "\"x\"", ""));
    // Starts as a number, so finding an empty dictionary afterwards proves the failed call
    // replaced it.
    NrVariant user(3);
    EXPECT_FALSE(web->getUser(user));
    ASSERT_TRUE(user.getDictionary());
    EXPECT_EQ(user.getCount(), 0u);

    // The id exceeds the unsigned 32-bit maximum of 4294967295, so a narrower reading would change
    // it.
    replyData("GET", rest("user"), R"({"name":"n","id":5000000000})");
    ASSERT_TRUE(web->getUser(user));
    EXPECT_EQ(user["id"].toUInt64(), 5000000000ull);

    reply("GET", rest("user/magic_cookie"), envelope("\"FAIL\"", "1", "\"x\"", ""));
    NrString cookie("old");
    EXPECT_FALSE(web->getMagicCookie(cookie));
    EXPECT_STREQ(cookie.getChars(), "");
}

} // namespace
