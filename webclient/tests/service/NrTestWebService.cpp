/*
 * Runs a Python script as a child process that serves HTTPS on the local machine, and controls it
 * through two pipes. start() spawns the child and reads its first line, a JSON object with the
 * port, the CA file and the working directory. After that each command is one line of JSON to the
 * child's stdin, answered by one line from its stdout. All commands pass through send(), which
 * holds fLock for the whole exchange so that answers cannot be mixed up between threads. Before
 * start() and after stop() commands simply return false or an empty list.
 */
#include "NrTestWebService.h"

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

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace {

// How long one command, or the start with its key generation, may take.
constexpr int kAnswerTimeoutMs = 60000;

// A pipe may accept only part of the text, so this goes on from done until the rest is written. An
// interrupted write is repeated; other errors give false, possibly after part of the line went
// out.
bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One line from fd; pending keeps what was read past it.
bool readLine(int fd, std::string& pending, std::string& line)
{
    // Looks into pending before reading, because one read can bring the end of one line together
    // with the start of the next. If "a\nb" is pending, the line is "a" and "b" waits for the next
    // call.
    for (;;) {
        const size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        pollfd pfd{fd, POLLIN, 0};
        // The limit holds for each wait and not for the whole line, so a long answer may take
        // longer in total as long as data keeps coming.
        const int ready = poll(&pfd, 1, kAnswerTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready != 1)
            return false;
        char chunk[65536];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is the end of the stream: the child has closed its stdout, usually by exiting, and no
        // full line will follow.
        if (n <= 0)
            return false;
        pending.append(chunk, static_cast<size_t>(n));
    }
}

// Collects 6 bits per character and emits a byte as soon as 8 are there. For "TW", T = 19 and W =
// 22 give 19 x 64 + 22 = 1238 with 12 bits; shifted right by 4 that is 77, the letter M, and 4
// bits wait for the next character. Old bits at the top of value do no harm, since the mask keeps
// only the low eight.
std::string base64Decode(const std::string& in)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(in.size() / 4 * 3);
    unsigned value = 0;
    int bits = 0;
    for (char c : in) {
        const size_t index = alphabet.find(c);
        if (index == std::string::npos)
            continue; // '=' padding
        value = (value << 6) | static_cast<unsigned>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

} // namespace

std::string NrTestWebService::Request::header(const std::string& name) const
{
    // The first header of that name wins, whatever its case. An absent header and an empty one
    // both give ""; headerCount() tells them apart.
    for (const auto& h : headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return h.second;
    }
    return "";
}

int NrTestWebService::Request::headerCount(const std::string& name) const
{
    int n = 0;
    for (const auto& h : headers)
        n += strcasecmp(h.first.c_str(), name.c_str()) == 0;
    return n;
}

// Splits at "&" and at the first "=" of each part, and leaves percent-encoding as it is, so tests
// can check what was sent. "q=a%20b&r" gives (q, a%20b) and (r, ""). Empty input gives no pairs,
// while a trailing "&" gives one last pair of empty strings.
std::vector<std::pair<std::string, std::string>> NrTestWebService::Request::pairs(const std::string& encoded)
{
    std::vector<std::pair<std::string, std::string>> result;
    size_t start = 0;
    while (start <= encoded.size() && !encoded.empty()) {
        size_t end = encoded.find('&', start);
        if (end == std::string::npos)
            end = encoded.size();
        const std::string pair = encoded.substr(start, end - start);
        const size_t eq = pair.find('=');
        if (eq == std::string::npos)
            result.emplace_back(pair, "");
        else
            result.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        start = end + 1;
    }
    return result;
}

bool NrTestWebService::start(int port, const NrTestWebService* caOf)
{
    std::lock_guard<std::mutex> guard(fLock);
    // A running service is left as it is; port and caOf of a second call have no effect.
    if (fPid > 0)
        return true;
    // Requests go straight to 127.0.0.1, whatever proxy the machine names.
    setenv("no_proxy", "127.0.0.1,localhost", 1);

    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps these ends out of other child processes, such as a second service. A
    // stray copy of the write end there would keep this child's stdin open after stop() closes it,
    // and stop() would wait forever. The copies made by dup2 below do stay open in the child.
    if (pipe2(toChild, O_CLOEXEC) != 0)
        return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::string script = NR_WEBSERVICE_SCRIPT;
    std::string portText = std::to_string(port);
    // caOf must have been started before, since fDir is filled in only by its start(); an empty
    // directory means that no --ca-dir is passed.
    std::string caDir = caOf ? caOf->fDir : std::string();
    // The list ends at its first null pointer. Without a CA directory that is the place of
    // "--ca-dir", and the entry after it is never looked at.
    char* argv[] = {const_cast<char*>("python3"), script.data(), const_cast<char*>("--port"), portText.data(),
                    caDir.empty() ? nullptr : const_cast<char*>("--ca-dir"), caDir.data(), nullptr};
    const int spawned = posix_spawnp(&fPid, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. If it kept the write end of fromChild, readLine()
    // would never see the end of the stream when the child dies and would wait for its timeout.
    close(toChild[0]);
    close(fromChild[1]);
    fToChild = toChild[1];
    fFromChild = fromChild[0];
    if (spawned != 0) {
        fPid = -1;
        close(fToChild);
        close(fFromChild);
        fToChild = fFromChild = -1;
        return false;
    }
    // A test that dies mid-write must not take a SIGPIPE for it.
    signal(SIGPIPE, SIG_IGN);

    std::string line;
    bool up = readLine(fFromChild, fPending, line);
    if (up) {
        try {
            // at() throws when a field is missing and get() when it has the wrong type, so an
            // incomplete first line counts as a failed start, just like one that is no JSON.
            const auto doc = nlohmann::json::parse(line);
            fPort = doc.at("port").get<int>();
            fCaFile = doc.at("ca").get<std::string>();
            fDir = doc.at("dir").get<std::string>();
        } catch (const std::exception&) {
            up = false;
        }
    }
    if (!up) {
        // stop() takes fLock itself and the mutex is not recursive, so calling it with the lock
        // held would deadlock. The lock is taken again afterwards because guard releases it when
        // the function returns.
        fLock.unlock();
        stop();
        fLock.lock();
    }
    return up;
}

void NrTestWebService::stop()
{
    std::lock_guard<std::mutex> guard(fLock);
    // Must come before waitpid: the child exits when its stdin closes, and waiting first would
    // block. Each step checks its own field, so stop() may also be called on a service that never
    // started or has stopped already.
    if (fToChild >= 0)
        close(fToChild); // the service ends with its stdin
    fToChild = -1;
    if (fPid > 0) {
        int status = 0;
        while (waitpid(fPid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    fPid = -1;
    if (fFromChild >= 0)
        close(fFromChild);
    fFromChild = -1;
    // Leftover bytes of this child would otherwise be read as the first line of the next one.
    fPending.clear();
    fPort = 0;
    fCaFile.clear();
    fDir.clear();
}

// line must not contain a line break, since that ends a command; JSON from dump() has none. The
// result is the answer's "ok" field, and a missing field, a timeout or unreadable JSON counts as
// false.
bool NrTestWebService::send(const std::string& line, std::string& answer)
{
    std::lock_guard<std::mutex> guard(fLock);
    if (fPid <= 0)
        return false;
    if (!writeAll(fToChild, line + "\n"))
        return false;
    if (!readLine(fFromChild, fPending, answer))
        return false;
    try {
        return nlohmann::json::parse(answer).value("ok", false);
    } catch (const std::exception&) {
        return false;
    }
}

bool NrTestWebService::setReply(const std::string& method, const std::string& path, const Reply& reply)
{
    nlohmann::json doc;
    doc["cmd"] = "route";
    doc["method"] = method;
    doc["path"] = path;
    doc["status"] = reply.status;
    // One source is used, in this order: json, then file, then body. The json text must be valid,
    // because a parse error is not caught here and reaches the caller as an exception.
    if (!reply.json.empty())
        doc["json"] = nlohmann::json::parse(reply.json);
    else if (!reply.file.empty())
        doc["body_file"] = reply.file;
    else {
        // Raw bytes travel as base64, so NUL and non-UTF-8 bytes survive.
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string encoded;
        const std::string& in = reply.body;
        // Takes three bytes at a time, with zeros for missing ones, and writes four characters.
        // The single byte 77 gives v = 77 << 16, hence the indexes 19 and 16, "T" and "Q", and
        // then two "=" because bytes two and three do not exist: "TQ==".
        for (size_t i = 0; i < in.size(); i += 3) {
            const unsigned a = static_cast<unsigned char>(in[i]);
            const unsigned b = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
            const unsigned c = i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0;
            const unsigned v = (a << 16) | (b << 8) | c;
            encoded.push_back(alphabet[(v >> 18) & 63]);
            encoded.push_back(alphabet[(v >> 12) & 63]);
            encoded.push_back(i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=');
            encoded.push_back(i + 2 < in.size() ? alphabet[v & 63] : '=');
        }
        doc["body_base64"] = encoded;
        // Only a raw body gets this default. For json and file no type is sent unless the reply
        // names one, which leaves the choice to the service.
        if (reply.contentType.empty())
            doc["content_type"] = "text/plain";
    }
    if (!reply.contentType.empty())
        doc["content_type"] = reply.contentType;
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& h : reply.headers)
        headers.push_back({h.first, h.second});
    doc["headers"] = headers;
    doc["delay_ms"] = reply.delayMs;
    if (reply.closeWithoutReply)
        doc["fault"] = "close";
    if (reply.endless)
        doc["endless"] = true;
    // Negative means that no length is given; 0 is a real value and is passed on.
    if (reply.contentLength >= 0)
        doc["content_length"] = reply.contentLength;
    doc["times"] = reply.times;
    std::string answer;
    return send(doc.dump(), answer);
}

bool NrTestWebService::setEnvelope(const std::string& method, const std::string& path, const std::string& dataJson,
                                   unsigned delayMs)
{
    Reply reply;
    // dataJson is pasted into the text unchecked, so it has to be one complete JSON value, such as
    // {"x":1}. Without data, the envelope carries the status alone.
    reply.json = dataJson.empty() ? R"({"result":{"status":"OK"}})"
                                  : R"({"result":{"status":"OK","code":0,"string":"","data":)" + dataJson + "}}";
    reply.delayMs = delayMs;
    return setReply(method, path, reply);
}

bool NrTestWebService::setRoutes(const std::string& routesJson)
{
    nlohmann::json doc;
    doc["cmd"] = "routes";
    try {
        doc["routes"] = nlohmann::json::parse(routesJson);
    } catch (const std::exception&) {
        return false;
    }
    // Text that is valid JSON but no array is turned down here, before anything is sent, so the
    // routes already set stay as they are.
    if (!doc["routes"].is_array())
        return false;
    std::string answer;
    return send(doc.dump(), answer);
}

std::vector<NrTestWebService::Request> NrTestWebService::requests()
{
    std::vector<Request> result;
    std::string answer;
    // A failed exchange gives an empty list, the same as no requests; a caller that must tell the
    // two apart can check running() or the result of another command.
    if (!send(R"({"cmd":"requests"})", answer))
        return result;
    const auto doc = nlohmann::json::parse(answer);
    for (const auto& r : doc.at("requests")) {
        Request request;
        request.method = r.at("method").get<std::string>();
        request.path = r.at("path").get<std::string>();
        request.hasQuery = r.at("has_query").get<bool>();
        request.query = r.at("query").get<std::string>();
        // Headers arrive as a list of name and value pairs and not as an object, which keeps their
        // order and lets a name occur twice.
        for (const auto& h : r.at("headers"))
            request.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
        request.body = base64Decode(r.at("body_base64").get<std::string>());
        result.push_back(std::move(request));
    }
    return result;
}

bool NrTestWebService::clearRequests()
{
    std::string answer;
    return send(R"({"cmd":"clear"})", answer);
}

bool NrTestWebService::reset()
{
    std::string answer;
    return send(R"({"cmd":"reset"})", answer);
}

// Finds a port on which nothing listens, for tests of a refused connection. The address leaves the
// port at 0, so bind lets the system pick a free one and getsockname reads it back. The socket
// never listens and is closed again before the return. If a step fails, the answer is port 1.
int NrTestWebService::closedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 1;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}
