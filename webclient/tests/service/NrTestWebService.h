#pragma once

// Test-side handle of the local HTTPS web service (nr_webservice.py): starts
// it on 127.0.0.1, scripts its replies, reads back what it received and
// stops it. Any thread may send it commands; they run one at a time.

#include <sys/types.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

class NrTestWebService {
public:
    // What the service saw of one request, as it arrived on the wire.
    struct Request {
        std::string method;
        std::string path;  // without the query
        bool hasQuery = false;
        std::string query; // raw, still percent-encoded
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;  // raw bytes

        // Value of the first header of that name (any case); "" when none.
        std::string header(const std::string& name) const;
        int headerCount(const std::string& name) const;
        // The query's or the form body's pairs split at '&' and the first
        // '=', still percent-encoded, in their order.
        static std::vector<std::pair<std::string, std::string>> pairs(const std::string& encoded);
    };

    // One scripted reply. Exactly one of the body forms is used: json
    // (JSON text, sent as application/json), file, or body.
    struct Reply {
        int status = 200;
        std::string body;
        std::string json;
        std::string file;            // absolute path of a file to serve
        std::string contentType;     // empty: by the body form
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned delayMs = 0;        // before answering (at most 60 s)
        bool closeWithoutReply = false;
        bool endless = false;        // the body repeated without end or length
        long long contentLength = -1; // announced instead of the body's own (-1: its own)
        int times = 0;               // 0: for every later request
    };

    NrTestWebService() = default;
    ~NrTestWebService() { stop(); }
    NrTestWebService(const NrTestWebService&) = delete;
    NrTestWebService& operator=(const NrTestWebService&) = delete;

    // port 0: any free port. False when the service did not come up.
    // caOf: a running service whose CA signs this one's certificates too,
    // so that one CA file makes the client trust both.
    bool start(int port = 0, const NrTestWebService* caOf = nullptr);
    void stop();
    bool running() const { return fPid > 0; }

    int port() const { return fPort; }
    std::string host() const { return "127.0.0.1:" + std::to_string(fPort); }
    // The same service under its second name, with a certificate of its own:
    // to the client another host on the same machine.
    std::string namedHost() const { return "localhost:" + std::to_string(fPort); }
    std::string caFile() const { return fCaFile; }

    // Replies to method ("*": any) on the exact path; the newest matching
    // reply wins.
    bool setReply(const std::string& method, const std::string& path, const Reply& reply);
    // The reply envelope of the web service around a JSON text for "data"
    // (empty: no "data" member), status "OK".
    bool setEnvelope(const std::string& method, const std::string& path, const std::string& dataJson,
                     unsigned delayMs = 0);

    // A JSON list of routes as a --routes file holds them (absolute
    // body_file paths), the first one winning.
    bool setRoutes(const std::string& routesJson);

    std::vector<Request> requests();
    // Forgets the requests; reset also forgets the replies.
    bool clearRequests();
    bool reset();

    // A port on 127.0.0.1 that nothing listens on (closed again at once).
    static int closedPort();

private:
    bool send(const std::string& line, std::string& answer);

    std::mutex fLock;
    pid_t fPid = -1;
    int fToChild = -1;
    int fFromChild = -1;
    std::string fPending; // read past the last answer line
    int fPort = 0;
    std::string fCaFile;
    std::string fDir;
};
