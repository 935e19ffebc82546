/*
 * Drives NrHttpRequest over real TLS against a local Python server and checks what each call
 * returns and what the server received. A global test environment starts the server before the
 * first test and stops it after the last, and the fixture then sets the agent string and the CA
 * bundle for each of its tests. Most tests send to the echo path and turn the JSON reply into an
 * Echo, so the request is judged from the far side of the connection. The agent string, the CA
 * bundle, the cookies and the environment variables are shared by the whole process, so tests that
 * change them put them back or depend on the order of their steps.
 */
#include "NrHttpRequest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const char kAgent[] = "NrHttpRequestTest/1.0 (Linux 6.1) Norvane_WWW/0.1";

// The HTTPS server of tests/support/https_server.py, started once per process.
// It makes its own CA and certificates with openssl in a temporary folder.
class TestServer {
public:
    // Gives true only when both port numbers have been read from the child, so url() and
    // wrongNameUrl() are meaningful only after that. After a false result stop() can still be
    // called, because it checks the descriptor, the pid and the folder separately.
    bool start()
    {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/nrhttptest.XXXXXX";
        if (!mkdtemp(pattern))
            return false;
        // Stored before the steps that can fail, so that stop() removes the folder even when the
        // server did not start.
        fDir = pattern;

        int toChild[2];
        int fromChild[2];
        // Close-on-exec keeps the child from inheriting this process's own pipe ends. If the child
        // held a copy of the write end of its stdin, closing that end here would not give it an
        // end of file, and stop() would wait forever. The copies that dup2 makes on descriptors 0
        // and 1 do not carry the flag, so they survive the exec.
        if (pipe2(toChild, O_CLOEXEC) != 0)
            return false;
        if (pipe2(fromChild, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        std::string script = NR_TEST_SOURCE_DIR "/support/https_server.py";
        char* argv[] = {const_cast<char*>("python3"), script.data(), fDir.data(), nullptr};
        // posix_spawnp returns an error number instead of setting errno, with 0 for success, and
        // it looks for python3 on the PATH. The pid is not specified after a failure, which is why
        // it is set back to -1 below.
        const int spawned = posix_spawnp(&fPid, "python3", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The child has its own copies by now. While this process kept the write end of the
        // child's output open, a server that died early would not cause an end of file, and the
        // loop below would sit out its full poll time.
        close(toChild[0]);
        close(fromChild[1]);
        fToChild = toChild[1];
        if (spawned != 0) {
            fPid = -1;
            close(fromChild[0]);
            return false;
        }

        // The first line is "<port> <wrong-name port>", once the certificates exist.
        std::string line;
        pollfd pfd{fromChild[0], POLLIN, 0};
        // The line may arrive in pieces, so chunks are added until a newline shows up. Each wait
        // has its own 30 second limit, and an early exit of the child ends the loop because read
        // returns 0. With a line such as "41001 41002", fPort becomes 41001 and fWrongNamePort
        // 41002.
        while (line.find('\n') == std::string::npos && poll(&pfd, 1, 30000) == 1) {
            char chunk[64];
            const ssize_t n = read(fromChild[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            line.append(chunk, static_cast<size_t>(n));
        }
        close(fromChild[0]);
        return std::sscanf(line.c_str(), "%d %d", &fPort, &fWrongNamePort) == 2;
    }

    // The order matters: stdin is closed first because that is what makes the server exit, and
    // waitpid would block without it. The folder goes last, when no process uses its certificates
    // any more. The fields are reset, so a second call neither closes nor waits again.
    void stop()
    {
        if (fToChild >= 0)
            close(fToChild); // the server exits at the end of its stdin
        fToChild = -1;
        if (fPid > 0) {
            int status = 0;
            waitpid(fPid, &status, 0);
        }
        fPid = -1;
        if (!fDir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(fDir, ignored);
        }
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(fPort) + path; }
    // Same address as url() but on the second port, where the certificate does not match
    // 127.0.0.1. It serves both as a certificate failure and as a different origin for redirects.
    std::string wrongNameUrl(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(fWrongNamePort) + path;
    }
    std::string caFile() const { return fDir + "/ca.pem"; }
    std::string otherCaFile() const { return fDir + "/other-ca.pem"; }

private:
    std::string fDir;
    // -1 means that there is no child to wait for. The check in stop() matters, since waitpid with
    // -1 would wait for any child of this process.
    pid_t fPid = -1;
    int fToChild = -1;
    int fPort = 0;
    int fWrongNamePort = 0;
};

TestServer gServer;
// The outcome of start(), kept because a failure in the environment is reported later by each test
// through its own assertion.
bool gServerUp = false;

class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Requests go straight to 127.0.0.1, whatever proxy the machine names.
        setenv("no_proxy", "127.0.0.1", 1);
        // A bundle named in the caller's shell would otherwise act as the fallback and change the
        // results of tests that clear the program's own bundle.
        unsetenv("NORVANE_CA_BUNDLE");
        gServerUp = gServer.start();
    }
    void TearDown() override { gServer.stop(); }
};

// Registered during static initialization, before the tests are run. GoogleTest takes ownership of
// the object and deletes it, so nothing here may do so. The variable exists only to make the call
// happen.
const ::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// A port on 127.0.0.1 that nothing listens on.
int closedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Takes the length from the buffer and not from a terminator, so zero bytes inside a reply are
// kept.
std::string text(const NrBuffer& buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(buffer.size()));
}

// What the echo path saw of one request.
struct Echo {
    std::string method;
    std::string body;
    // A list of pairs and not a map, so that a header sent twice stays visible to count().
    std::vector<std::pair<std::string, std::string>> headers;

    // The library throws when the reply is not JSON or a key is missing. GoogleTest reports that
    // as a failure of the running test, so callers first assert that the request succeeded.
    static Echo parse(const NrBuffer& reply)
    {
        Echo echo;
        const auto doc = nlohmann::json::parse(text(reply));
        echo.method = doc.at("method");
        echo.body = doc.at("body");
        for (const auto& header : doc.at("headers"))
            echo.headers.emplace_back(header.at(0), header.at(1));
        return echo;
    }
    int count(const char* name) const
    {
        int n = 0;
        for (const auto& header : headers)
            n += strcasecmp(header.first.c_str(), name) == 0;
        return n;
    }
    // Gives the first match, ignoring case as HTTP does for header names. The marker text
    // separates a header that was not sent from one sent with an empty value, and the tests rely
    // on that difference. Duplicates need count() as well.
    std::string value(const char* name) const
    {
        for (const auto& header : headers) {
            if (strcasecmp(header.first.c_str(), name) == 0)
                return header.second;
        }
        return "<missing>";
    }
};

class NrHttpRequestTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against port 0.
    // The agent and the bundle are set anew for each test, which undoes whatever an earlier test
    // left in these process-wide settings.
    void SetUp() override
    {
        ASSERT_TRUE(gServerUp) << "the test HTTPS server did not start";
        NrHttpRequest::globalInit(kAgent, "");
        NrHttpRequest::setCaBundle(gServer.caFile().c_str());
        unsetenv("NORVANE_CA_BUNDLE");
    }
    void TearDown() override { NrHttpRequest::setCaBundle(""); }
};

// Runs before any globalInit of the process (and alone under ctest).
TEST(NrHttpRequestBeforeInitTest, SendsEmptyUserAgent)
{
    ASSERT_TRUE(gServerUp);
    NrHttpRequest::setCaBundle(gServer.caFile().c_str());
    NrHttpRequest request(gServer.url("/echo").c_str(), false);
    NrBuffer reply(256);
    ASSERT_TRUE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
    const Echo echo = Echo::parse(reply);
    EXPECT_EQ(echo.count("User-Agent"), 1);
    // An empty value is expected, not "<missing>": the header is sent even though no agent is
    // known.
    EXPECT_EQ(echo.value("User-Agent"), "");
    NrHttpRequest::setCaBundle("");
}

TEST_F(NrHttpRequestTest, GetReplacesBufferWithReplyAndSendsUserAgent)
{
    NrHttpRequest request(gServer.url("/echo?q=1").c_str(), false);
    EXPECT_STREQ(request.getLastErrorString().getChars(), "");
    EXPECT_EQ(request.getLastStatusCode(), 0);

    NrBuffer reply(256);
    // Eleven old bytes go in first. If the reply were appended to them, the first byte would be
    // 's' instead of '{', and the assertion further down would stop the test before the parser
    // sees the mixture.
    reply.append("stale bytes", 11);
    ASSERT_TRUE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
    EXPECT_EQ(request.getLastStatusCode(), 200);
    EXPECT_STREQ(request.getLastErrorString().getChars(), "");
    ASSERT_EQ(reply.data()[0], '{') << text(reply);

    const Echo echo = Echo::parse(reply);
    EXPECT_EQ(echo.method, "GET");
    EXPECT_EQ(echo.value("User-Agent"), kAgent);
    EXPECT_EQ(echo.count("Content-Length"), 0);
    EXPECT_EQ(echo.count("Expect"), 0);
    EXPECT_EQ(echo.body, "");
}

TEST_F(NrHttpRequestTest, SendsBodyOnlyWithPostAndPut)
{
    struct Case {
        int verb;
        const char* body;
        uint64_t length;
        const char* method;
        const char* sentBody;
        const char* contentLength; // "<missing>" when none may be sent
    };
    // Large enough for a client that asks "Expect: 100-continue" first.
    static const std::string big(2 * 1024 * 1024 + 3, 'b');
    static const std::string bigLength = std::to_string(big.size());
    // The odd rows fix the edges. A null body with length 5 and a real body with length 0 both
    // count as empty and send a length of "0". GET drops a body it is given and sends no length at
    // all, and the unknown verb 7 behaves like GET.
    const Case cases[] = {
        {NrHttpRequest::kPost, big.c_str(), big.size(), "POST", big.c_str(), bigLength.c_str()},
        {NrHttpRequest::kPut, big.c_str(), big.size(), "PUT", big.c_str(), bigLength.c_str()},
        {NrHttpRequest::kPost, "hello", 5, "POST", "hello", "5"},
        {NrHttpRequest::kPut, "hello", 5, "PUT", "hello", "5"},
        {NrHttpRequest::kPost, "a=1&b=%20", 9, "POST", "a=1&b=%20", "9"},
        {NrHttpRequest::kPost, nullptr, 0, "POST", "", "0"},
        {NrHttpRequest::kPost, nullptr, 5, "POST", "", "0"},
        {NrHttpRequest::kPut, "ignored", 0, "PUT", "", "0"},
        {NrHttpRequest::kGet, "hello", 5, "GET", "", "<missing>"},
        {7, "hello", 5, "GET", "", "<missing>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " with " + std::to_string(c.length) + " bytes");
        NrHttpRequest request(gServer.url("/echo").c_str(), false);
        NrBuffer reply(256);
        ASSERT_TRUE(request.sendRequest(static_cast<NrHttpRequest::eVerb>(c.verb), c.body, c.length, reply));
        const Echo echo = Echo::parse(reply);
        EXPECT_EQ(echo.method, c.method);
        EXPECT_EQ(echo.body, c.sentBody);
        EXPECT_EQ(echo.value("Content-Length"), c.contentLength);
        // value() looks only at the first match, so a second, contradicting length header would
        // pass the check above without this one.
        EXPECT_LE(echo.count("Content-Length"), 1);
        EXPECT_EQ(echo.count("Expect"), 0);
    }
}

// One object sends POST, GET and PUT in turn, so anything kept from one call would show in the
// next. The length seen by the server goes from 5 to none to 3, and the 99 set by hand does not
// appear in any of them.
TEST_F(NrHttpRequestTest, ResendWithoutBodyCarriesNoStaleContentLength)
{
    NrHttpRequest request(gServer.url("/echo").c_str(), false);
    // A length set by hand cannot contradict the body either.
    request.setHeader("Content-Length", "99");
    NrBuffer reply(256);

    ASSERT_TRUE(request.sendRequest(NrHttpRequest::kPost, "hello", 5, reply));
    Echo echo = Echo::parse(reply);
    EXPECT_EQ(echo.count("Content-Length"), 1);
    EXPECT_EQ(echo.value("Content-Length"), "5");
    EXPECT_EQ(echo.body, "hello");

    ASSERT_TRUE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
    echo = Echo::parse(reply);
    EXPECT_EQ(echo.method, "GET");
    EXPECT_EQ(echo.count("Content-Length"), 0);
    EXPECT_EQ(echo.value("User-Agent"), kAgent);

    ASSERT_TRUE(request.sendRequest(NrHttpRequest::kPut, "abc", 3, reply));
    echo = Echo::parse(reply);
    EXPECT_EQ(echo.method, "PUT");
    EXPECT_EQ(echo.value("Content-Length"), "3");
    EXPECT_EQ(echo.body, "abc");
}

TEST_F(NrHttpRequestTest, HeadersReplaceClearAndStayOneLine)
{
    NrHttpRequest request(gServer.url("/echo").c_str(), false);
    request.setHeader("X-Test", "first");
    // Differs from the name before it only in case, so it must replace that header and not add a
    // second one.
    request.setHeader("x-test", "second");
    request.setHeader("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    // Written out as it is, this value would end the header line and start another one named
    // X-Injected. The whole header is expected to be dropped, not cut at the line break, and the
    // two malformed names after it are treated the same way.
    request.setHeader("X-Split", "a\r\nX-Injected: 1");
    request.setHeader("Bad Name", "value");
    request.setHeader("X-Colon:", "value");
    NrBuffer reply(256);
    ASSERT_TRUE(request.sendRequest(NrHttpRequest::kPost, "k=v", 3, reply));
    Echo echo = Echo::parse(reply);
    EXPECT_EQ(echo.count("X-Test"), 1);
    EXPECT_EQ(echo.value("X-Test"), "second");
    EXPECT_EQ(echo.value("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(echo.count("X-Split"), 0);
    EXPECT_EQ(echo.count("X-Injected"), 0);
    EXPECT_EQ(echo.count("Bad Name"), 0);
    EXPECT_EQ(echo.count("X-Colon"), 0);

    request.clearHeaders();
    ASSERT_TRUE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
    echo = Echo::parse(reply);
    // Clearing empties the values but keeps the names: the header still arrives, with nothing in
    // it. Had it been removed, value() would give "<missing>". The agent string from globalInit is
    // emptied too.
    EXPECT_EQ(echo.value("X-Test"), "");
    EXPECT_EQ(echo.value("User-Agent"), "");
}

// A false result has two meanings, and this is the milder one: the exchange worked but brought no
// bytes. A caller tells it from a transport failure by the empty error text and the status of 200.
TEST_F(NrHttpRequestTest, EmptyReplyIsFalseWithoutErrorText)
{
    NrHttpRequest request(gServer.url("/empty").c_str(), false);
    NrBuffer reply(256);
    reply.append("old", 3);
    EXPECT_FALSE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
    EXPECT_STREQ(request.getLastErrorString().getChars(), "");
    EXPECT_EQ(request.getLastStatusCode(), 200);
    EXPECT_EQ(reply.size(), 0u);
}

// The result says that a body arrived, not that the server was content. Callers who care about 404
// or 500 have to look at the status, since neither the result nor the error text shows it.
TEST_F(NrHttpRequestTest, ErrorPageWithBodyIsAReplyWithItsStatus)
{
    struct Case {
        const char* path;
        long status;
        const char* body;
    };
    const Case cases[] = {
        {"/no/such/image.bin", 404, "<html><body><h1>404 Not Found</h1></body></html>"},
        {"/status/500", 500, "status page"},
        {"/status/403", 403, "status page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        NrHttpRequest request(gServer.url(c.path).c_str(), false);
        NrBuffer reply(1);
        EXPECT_TRUE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
        EXPECT_EQ(request.getLastStatusCode(), c.status);
        EXPECT_EQ(text(reply), c.body);
        EXPECT_STREQ(request.getLastErrorString().getChars(), "");
    }
}

TEST_F(NrHttpRequestTest, FollowsRedirects)
{
    struct Case {
        int verb;
        int code;
        const char* method; // at the target
        const char* body;   // as the target received it
    };
    // With 302 and 303 a POST turns into a GET and loses its body, while 307 and 308 repeat the
    // verb and the body. The GET rows are handed "hello" as well, which is not sent even on the
    // first hop.
    const Case cases[] = {
        {NrHttpRequest::kGet, 302, "GET", ""},
        {NrHttpRequest::kGet, 301, "GET", ""},
        {NrHttpRequest::kPost, 302, "GET", ""},
        {NrHttpRequest::kPost, 303, "GET", ""},
        {NrHttpRequest::kPost, 307, "POST", "hello"},
        {NrHttpRequest::kPut, 307, "PUT", "hello"},
        {NrHttpRequest::kPut, 308, "PUT", "hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.verb) + " redirected by " + std::to_string(c.code));
        NrHttpRequest request(gServer.url("/redirect?code=" + std::to_string(c.code) + "&to=/echo").c_str(), false);
        NrBuffer reply(256);
        ASSERT_TRUE(request.sendRequest(static_cast<NrHttpRequest::eVerb>(c.verb), "hello", 5, reply));
        EXPECT_EQ(request.getLastStatusCode(), 200);
        const Echo echo = Echo::parse(reply);
        EXPECT_EQ(echo.method, c.method);
        EXPECT_EQ(echo.body, c.body);
        if (echo.body.empty())
            EXPECT_EQ(echo.count("Content-Length"), 0);
        else
            EXPECT_EQ(echo.value("Content-Length"), "5");
    }
}

TEST_F(NrHttpRequestTest, RedirectNeverLeavesTls)
{
    // A plain listener on 127.0.0.1: a followed redirect would connect to it.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string plain = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/echo";

    // The two codes cover both ways of going on, as a GET without the body and as a repeated POST.
    // Both must fail before anything reaches the plain address.
    for (const char* code : {"302", "307"}) {
        SCOPED_TRACE(code);
        NrHttpRequest request(gServer.url(std::string("/redirect?code=") + code + "&to=" + plain).c_str(), false);
        request.setHeader("X-Api-Key", "secret");
        request.setIdleTimeoutSeconds(1); // a regression then costs a second, not a minute
        NrBuffer reply(256);
        EXPECT_FALSE(request.sendRequest(NrHttpRequest::kPost, "hello", 5, reply));
        EXPECT_NE(request.getLastErrorString().getByteLength(), 0u);
        EXPECT_EQ(reply.size(), 0u);
    }
    const int accepted = accept(listener, nullptr, nullptr);
    EXPECT_LT(accepted, 0) << "a redirect reached the plain-HTTP listener";
    if (accepted >= 0)
        close(accepted);
    close(listener);
}

// The wrong-name port is another origin on the same machine: a request with
// credentials stops at the redirect, one without goes on (and meets the
// certificate that does not match).
TEST_F(NrHttpRequestTest, ARequestWithCredentialsFollowsRedirectsOnlyOnItsOrigin)
{
    const std::string sameOrigin = gServer.url("/redirect?code=307&to=" + gServer.url("/echo"));
    const std::string otherPort = gServer.url("/redirect?code=307&to=" + gServer.wrongNameUrl("/echo"));
    const std::string otherHost = gServer.wrongNameUrl("").substr(std::strlen("https://"));

    NrHttpRequest same(sameOrigin.c_str(), false);
    same.setCarriesCredentials(true);
    NrBuffer reply;
    ASSERT_TRUE(same.sendRequest(NrHttpRequest::kPost, "hello", 5, reply));
    EXPECT_EQ(Echo::parse(reply).body, "hello");

    NrHttpRequest other(otherPort.c_str(), false);
    other.setCarriesCredentials(true);
    EXPECT_FALSE(other.sendRequest(NrHttpRequest::kPost, "hello", 5, reply));
    EXPECT_EQ(reply.size(), 0u);
    // The status is that of the redirect itself, which shows that the request stopped there and
    // did not go on to the second port.
    EXPECT_EQ(other.getLastStatusCode(), 307);
    const std::string refused = other.getLastErrorString().getChars();
    EXPECT_NE(refused.find("another host (" + otherHost + ")"), std::string::npos) << refused;

    // The same redirect without the credentials mark also fails, but for the certificate. Only the
    // error text can tell the two cases apart, so the test checks that the refusal is absent from
    // it.
    NrHttpRequest plain(otherPort.c_str(), false);
    EXPECT_FALSE(plain.sendRequest(NrHttpRequest::kPost, "hello", 5, reply));
    EXPECT_EQ(std::string(plain.getLastErrorString().getChars()).find("another host"), std::string::npos);
}

TEST_F(NrHttpRequestTest, TransportFailuresGiveFalseWithErrorText)
{
    const std::string closed = "https://127.0.0.1:" + std::to_string(closedPort()) + "/echo";
    struct Case {
        const char* what;
        std::string url;
        std::string caBundle;
    };
    // Each row fails before any HTTP status exists, hence the common expectation of status 0, some
    // error text and an emptied buffer. The port 99999 is malformed because ports end at 65535. An
    // empty bundle means that none is set, and the test CA is unknown to the system.
    const Case cases[] = {
        {"connection refused", closed, gServer.caFile()},
        {"certificate from an untrusted CA", gServer.url("/echo"), gServer.otherCaFile()},
        {"only the system's CAs", gServer.url("/echo"), ""},
        {"certificate for another host", gServer.wrongNameUrl("/echo"), gServer.caFile()},
        {"missing CA file", gServer.url("/echo"), gServer.caFile() + ".missing"},
        {"protocol other than HTTP", "file:///etc/hostname", gServer.caFile()},
        {"malformed URL", "https://127.0.0.1:99999/echo", gServer.caFile()},
        {"empty URL", "", gServer.caFile()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NrHttpRequest::setCaBundle(c.caBundle.c_str());
        NrHttpRequest request(c.url.c_str(), false);
        NrBuffer reply(256);
        reply.append("old", 3);
        EXPECT_FALSE(request.sendRequest(NrHttpRequest::kPost, "hello", 5, reply));
        EXPECT_NE(request.getLastErrorString().getByteLength(), 0u);
        EXPECT_EQ(request.getLastStatusCode(), 0);
        EXPECT_EQ(reply.size(), 0u);
    }
    NrHttpRequest::setCaBundle(gServer.caFile().c_str());
    NrHttpRequest request(closed.c_str(), false);
    NrBuffer reply(256);
    EXPECT_FALSE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
    // The first letter is left out so that both "Connect" and "connect" match.
    EXPECT_NE(std::string(request.getLastErrorString().getChars()).find("onnect"), std::string::npos)
        << request.getLastErrorString().getChars();
}

// The bundle changes between two sends of the same object and the second one succeeds, so the
// bundle is looked up at each send and not fixed when the request is constructed.
TEST_F(NrHttpRequestTest, SuccessClearsTheLastError)
{
    NrHttpRequest request(gServer.url("/echo").c_str(), false);
    NrBuffer reply(256);
    NrHttpRequest::setCaBundle(gServer.otherCaFile().c_str());
    EXPECT_FALSE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
    EXPECT_NE(request.getLastErrorString().getByteLength(), 0u);

    NrHttpRequest::setCaBundle(gServer.caFile().c_str());
    EXPECT_TRUE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
    EXPECT_STREQ(request.getLastErrorString().getChars(), "");
}

TEST_F(NrHttpRequestTest, CaBundleFromEnvironmentWhenNoneIsSet)
{
    NrHttpRequest::setCaBundle("");
    setenv("NORVANE_CA_BUNDLE", gServer.caFile().c_str(), 1);
    NrHttpRequest request(gServer.url("/echo").c_str(), false);
    NrBuffer reply(256);
    EXPECT_TRUE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply)) << request.getLastErrorString().getChars();

    // The one set in the program wins over the environment.
    setenv("NORVANE_CA_BUNDLE", gServer.otherCaFile().c_str(), 1);
    // The same request succeeded a moment ago, so this failure proves that the variable is read
    // again on each send. It also makes the next check meaningful: the variable still names the
    // wrong CA when the program's own bundle takes over.
    EXPECT_FALSE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
    NrHttpRequest::setCaBundle(gServer.caFile().c_str());
    EXPECT_TRUE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply)) << request.getLastErrorString().getChars();
    unsetenv("NORVANE_CA_BUNDLE");
}

// setTimeout ignores its argument, even 0 and the largest value. The idle limit is set to 5 before
// each call, so that the 30 seconds must come from setTimeout and cannot be left over from the
// default or the previous round.
TEST_F(NrHttpRequestTest, SetTimeoutAlwaysGivesThirtySeconds)
{
    NrHttpRequest request(gServer.url("/echo").c_str(), false);
    EXPECT_EQ(request.getTimeoutSeconds(), NrHttpRequest::kDefaultTimeoutSeconds);
    for (unsigned value : {0u, 1u, 30u, 120u, 0xFFFFFFFFu}) {
        request.setIdleTimeoutSeconds(5);
        request.setTimeout(value);
        EXPECT_EQ(request.getTimeoutSeconds(), 30u) << value;
    }
}

TEST_F(NrHttpRequestTest, IdleTimeoutEndsAStalledTransferOnly)
{
    // The server stays silent for 4 s, before its reply or in its middle.
    for (const char* path : {"/hang?seconds=4", "/stall?seconds=4"}) {
        SCOPED_TRACE(path);
        NrHttpRequest request(gServer.url(path).c_str(), false);
        request.setIdleTimeoutSeconds(1);
        NrBuffer reply(256);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
        // The limit is 1 second and the server is silent for 4, so ending within 3.5 seconds shows
        // that the client gave up by itself. The gap above 1 second leaves room for a slow
        // machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
        EXPECT_NE(std::string(request.getLastErrorString().getChars()).find("timed out"), std::string::npos)
            << request.getLastErrorString().getChars();
        EXPECT_EQ(reply.size(), 0u) << "what arrived before the stall is dropped";
    }
    {
        // Longer than the idle limit in total, but never idle for it.
        NrHttpRequest request(gServer.url("/drip?chunks=8&gap=0.3").c_str(), false);
        request.setIdleTimeoutSeconds(1);
        NrBuffer reply(256);
        EXPECT_TRUE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply))
            << request.getLastErrorString().getChars();
        EXPECT_EQ(reply.size(), 8u * 16u);
    }
}

TEST_F(NrHttpRequestTest, AnnouncedLengthDoesNotSizeTheBuffer)
{
    NrHttpRequest request(gServer.url("/lie").c_str(), false);
    NrBuffer reply(1);
    EXPECT_FALSE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
    EXPECT_NE(request.getLastErrorString().getByteLength(), 0u);
    // The buffer starts with a capacity of 1 and the request fails. Up to 1 MiB of growth is
    // accepted, which leaves room for a growth step but not for reserving whatever length the
    // server claims.
    EXPECT_LE(reply.capacity(), 1024u * 1024u);
    EXPECT_EQ(reply.size(), 0u);
}

TEST_F(NrHttpRequestTest, ReplyCeilingEndsLongAndEndlessBodies)
{
    const uint64_t ceiling = 64 * 1024;
    const std::string limitText = "The reply is larger than the limit of 65536 bytes";
    struct Case {
        std::string path;
        bool fixed;
        bool ok;
    };
    // The limit is inclusive: 65536 bytes pass and 65537 fail. The endless rows have no announced
    // length to check, so the bytes must be counted as they come in. With a fixed buffer the count
    // cannot come from the buffer's size, since nothing is stored in it.
    const Case cases[] = {
        {"/big?size=65536", false, true},   // exactly the ceiling
        {"/big?size=65537", false, false},  // one byte over, announced
        {"/endless", false, false},         // no length and no end
        {"/endless", true, false},          // a fixed buffer counts too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.fixed ? " fixed" : ""));
        NrHttpRequest request(gServer.url(c.path).c_str(), false);
        EXPECT_EQ(request.getMaxReplyBytes(), NrHttpRequest::kDefaultMaxReplyBytes);
        request.setMaxReplyBytes(ceiling);
        NrBuffer reply(1);
        if (c.fixed)
            reply.setFixed(true);
        EXPECT_EQ(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply), c.ok);
        if (c.ok) {
            EXPECT_EQ(reply.size(), ceiling);
            EXPECT_STREQ(request.getLastErrorString().getChars(), "");
        } else {
            EXPECT_EQ(request.getLastErrorString().getChars(), limitText);
            EXPECT_EQ(reply.size(), 0u);
            // The buffer's growth step may pass the ceiling, never by far.
            EXPECT_LE(reply.capacity(), 2 * ceiling);
        }
    }
    {
        // An announced length above the ceiling fails on the headers: a
        // client that waited for the body would end with its idle time-out.
        NrHttpRequest request(gServer.url("/announce?length=1099511627776&seconds=4").c_str(), false);
        request.setMaxReplyBytes(ceiling);
        request.setIdleTimeoutSeconds(3);
        NrBuffer reply(1);
        EXPECT_FALSE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
        EXPECT_EQ(request.getLastErrorString().getChars(), limitText);
        EXPECT_LE(reply.capacity(), 1024u);
    }
}

TEST_F(NrHttpRequestTest, LargeReplyArrivesWhole)
{
    const unsigned size = 5 * 1024 * 1024 + 7;
    NrHttpRequest request(gServer.url("/big?size=" + std::to_string(size)).c_str(), false);
    NrBuffer reply(1);
    ASSERT_TRUE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
    ASSERT_EQ(reply.size(), size);
    // The announced length was taken in one step, not grown into.
    EXPECT_EQ(reply.capacity(), size);
    bool same = true;
    // Byte i holds the low 8 bits of i, so the pattern repeats every 256 bytes and a lost or
    // shifted piece shows up. The loop stops at the first difference and reports once, instead of
    // running an expectation for each of five million bytes.
    for (unsigned i = 0; i < size && same; ++i)
        same = reply.data()[i] == static_cast<unsigned char>(i & 0xFF);
    EXPECT_TRUE(same);
}

// A fixed buffer is neither emptied nor added to, yet the call still reports success. The caller
// learns that a reply came but does not get its bytes.
TEST_F(NrHttpRequestTest, FixedBufferIsLeftAsItIs)
{
    NrHttpRequest request(gServer.url("/echo").c_str(), false);
    NrBuffer reply(256);
    reply.append("kept", 4);
    reply.setFixed(true);
    EXPECT_TRUE(request.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
    EXPECT_EQ(text(reply), "kept");
}

TEST_F(NrHttpRequestTest, CookiesOnlyWhenTheRequestHandlesThem)
{
    NrBuffer reply(256);
    {
        NrHttpRequest setter(gServer.url("/setcookie").c_str(), false);
        ASSERT_TRUE(setter.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
        NrHttpRequest reader(gServer.url("/echo").c_str(), true);
        ASSERT_TRUE(reader.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
        EXPECT_EQ(Echo::parse(reply).count("Cookie"), 0) << "a request without cookies stored none";
    }
    {
        NrHttpRequest setter(gServer.url("/setcookie").c_str(), true);
        ASSERT_TRUE(setter.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
        NrHttpRequest reader(gServer.url("/echo").c_str(), true);
        ASSERT_TRUE(reader.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
        EXPECT_EQ(Echo::parse(reply).value("Cookie"), "nrtest=42");
        // The cookie is still stored at this point, so its absence here shows that a request
        // without cookie handling does not send it either.
        NrHttpRequest without(gServer.url("/echo").c_str(), false);
        ASSERT_TRUE(without.sendRequest(NrHttpRequest::kGet, nullptr, 0, reply));
        EXPECT_EQ(Echo::parse(reply).count("Cookie"), 0);
    }
}

TEST_F(NrHttpRequestTest, RequestsOnSeveralThreadsAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 6;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. good is
        // captured by reference, which works because all threads are joined before it goes out of
        // scope.
        threads.emplace_back([t, &good] {
            for (int round = 0; round < kRounds; ++round) {
                NrHttpRequest request(gServer.url("/echo").c_str(), t % 2 == 0);
                // The text is different for each thread and round, so a reply or body that got
                // mixed up between threads fails the comparison below. Even threads handle cookies
                // and odd ones do not, and odd rounds use PUT, so the variants overlap in time.
                const std::string body = "thread " + std::to_string(t) + " round " + std::to_string(round);
                NrBuffer reply(256);
                const bool verbPut = round % 2 == 1;
                if (!request.sendRequest(verbPut ? NrHttpRequest::kPut : NrHttpRequest::kPost, body.data(),
                                         body.size(), reply))
                    continue;
                const Echo echo = Echo::parse(reply);
                if (echo.body == body && echo.method == (verbPut ? "PUT" : "POST") && request.getLastStatusCode() == 200)
                    good.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Workers only count their successes, and the one check is made here after the join. Eight
    // threads with six rounds each must give 48, so a single failed or mixed-up exchange is enough
    // to fail the test.
    EXPECT_EQ(good.load(), kThreads * kRounds);
}

} // namespace
