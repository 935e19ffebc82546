#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One exchange as NrHttpRequest hands it to the platform's URL loading.
struct NrHttpTransfer {
    static constexpr int kMaxRedirects = 16;

    enum Method {
        kGet,
        kPost,
        kPut,
    };

    std::string url;
    Method method = kGet;
    const void* body = nullptr; // borrowed for the exchange; null: no body
    uint64_t bodyLength = 0;
    // Header lines in order, names unique; an empty value is sent as empty.
    // Content-Length is never among them: the transport frames the body.
    std::vector<std::pair<std::string, std::string>> headers;
    bool cookies = false;       // the process-wide cookie store, both ways
    unsigned idleTimeoutSeconds = 60;
    std::string caBundle;       // extra CA file; empty: only the system's
    // Redirects are followed, at most kMaxRedirects of them; a request that
    // started on https follows only https. A request that carries
    // credentials (in its query, body or headers) follows only redirects to
    // its own origin (scheme, host name and port): one to another ends the
    // exchange with nothing sent there.
    bool carriesCredentials = false;
    // Largest reply body taken; 0: no limit. A reply that announces a longer
    // body fails before its body is read.
    uint64_t maxBodyBytes = 0;

    // Told once, before the first bytes of the body, the length that the
    // reply announced, when it announced one. Only a hint: the body may
    // still end sooner or run longer.
    void (*announce)(void* context, uint64_t length) = nullptr;
    // Takes the reply body as it arrives; false stops the exchange.
    bool (*sink)(void* context, const void* data, size_t size) = nullptr;
    void* sinkContext = nullptr;
};

struct NrHttpTransferResult {
    bool completed = false; // the exchange ended without a transport failure
    long status = 0;        // HTTP status of the final reply, 0 when none
    std::string error;      // the transport's description when not completed
    bool tooLarge = false;  // ended because the announced body passed maxBodyBytes
    bool redirectRefused = false; // ended at a redirect that was not followed
};

// Runs one exchange synchronously on the calling thread. Safe to call from
// several threads at once.
void NrHttpPerformTransfer(const NrHttpTransfer& transfer, NrHttpTransferResult& result);
