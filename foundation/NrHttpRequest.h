#pragma once

#include "NrBuffer.h"
#include "NrString.h"

#include <cstdint>

struct NrHttpRequestImpl;

// One-shot synchronous HTTP client: made for one URL, given headers, sent
// (possibly again) with an optional body; the reply body lands in an NrBuffer.
// A request object belongs to one thread; different objects may be sent from
// different threads at the same time.
class NrHttpRequest {
public:
    enum eVerb {
        kGet = 0,
        kPost = 1,
        kPut = 2,
    };

    // Idle time-outs in seconds: until setTimeout is called, and after it.
    static constexpr unsigned kDefaultTimeoutSeconds = 60;
    static constexpr unsigned kTimeoutSeconds = 30;

    // The user agent is sent by every request made afterwards; the
    // certificate file is accepted and not used.
    static void globalInit(const NrString& userAgent, const NrString& certificateFile);
    static void globalTerminate();

    // Process-wide extra CA file (PEM), trusted beside the system's CAs.
    // Empty: the file named by the environment variable NORVANE_CA_BUNDLE,
    // if any. Peer and host verification are always on.
    static void setCaBundle(const NrString& path);
    static NrString getCaBundle();

    NrHttpRequest(const NrString& url, bool handleCookies);
    virtual ~NrHttpRequest();

    NrHttpRequest(const NrHttpRequest&) = delete;
    NrHttpRequest& operator=(const NrHttpRequest&) = delete;

    // Replaces an earlier value of the same name (names compare without case).
    // A name or value that would not stay one header line is refused.
    void setHeader(const NrString& name, const NrString& value);
    // Every header set so far, "User-Agent" included, gets the empty value.
    void clearHeaders();

    // The argument is not used: the idle time-out becomes kTimeoutSeconds.
    void setTimeout(unsigned timeout);
    // Exact idle time-out, for callers that need a shorter one than setTimeout.
    void setIdleTimeoutSeconds(unsigned seconds);
    unsigned getTimeoutSeconds() const;

    void setIgnoreCache(bool ignore);

    // Largest reply body a send takes (0: no limit). A longer body, or an
    // announced Content-Length above it, fails the send with a text that
    // names the limit; nothing of the body is kept.
    static constexpr uint64_t kDefaultMaxReplyBytes = 256ull << 20;
    void setMaxReplyBytes(uint64_t bytes);
    uint64_t getMaxReplyBytes() const;

    // Redirects are followed (https only, once on https). A request marked as
    // carrying credentials (a key or token in its URL, body or headers)
    // follows only redirects to its own scheme, host name and port; one to
    // another fails the send before anything is sent there. Off by default.
    void setCarriesCredentials(bool carries);
    bool carriesCredentials() const;

    // Sends and waits for the end. The reply body replaces what out held
    // (a fixed buffer is left alone). True when a body of at least one byte
    // arrived, whatever the HTTP status; see getLastStatusCode.
    bool sendRequest(eVerb verb, const void* body, uint64_t length, NrBuffer& out);

    // The transport's description of the last send's failure; empty after a
    // successful send and before any.
    NrString getLastErrorString() const;
    // HTTP status of the last send's final reply (after redirects); 0 when no
    // reply arrived or nothing was sent yet.
    long getLastStatusCode() const;

private:
    NrHttpRequestImpl* fImpl;
};
