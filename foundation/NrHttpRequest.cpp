#include "NrHttpRequest.h"

#include "NrHttpTransport.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <vector>

namespace {

// Written by globalInit and setCaBundle, read by every request; the lock
// keeps a late writer from racing the readers.
std::mutex gGlobalsLock;
NrString gUserAgent;
NrString gCaBundle;

const char kContentLength[] = "Content-Length";

// RFC 9110 token characters: anything else would let the name change the
// request's shape.
bool isValidHeaderName(const char* name)
{
    if (!*name)
        return false;
    for (const char* p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum && !std::strchr("!#$%&'*+-.^_`|~", c))
            return false;
    }
    return true;
}

// A value must stay on its header line.
bool isValidHeaderValue(const char* value)
{
    return !std::strpbrk(value, "\r\n");
}

struct ReplySink {
    NrBuffer* out;
    bool fixed;
    uint64_t limit = 0; // 0: none
    uint64_t received = 0;
    bool outOfMemory = false;
    bool tooLarge = false;
};

// Largest announced length taken as storage in one step; a longer body
// grows the buffer as it arrives.
constexpr uint64_t kMaxAnnouncedReserve = 256ull << 20;

// One allocation for the whole announced body instead of a chain of
// growths, each clearing and possibly moving what came before.
void reserveAnnounced(void* context, uint64_t length)
{
    ReplySink& sink = *static_cast<ReplySink*>(context);
    if (sink.fixed || length > kMaxAnnouncedReserve || (sink.limit && length > sink.limit))
        return;
    sink.out->reserveExactly(sink.out->size() + length);
}

// Appends as the bytes arrive, so the buffer never grows past what the
// server actually sent, whatever length it announced.
bool appendReply(void* context, const void* data, size_t size)
{
    ReplySink& sink = *static_cast<ReplySink*>(context);
    if (size == 0)
        return true;
    if (sink.limit && size > sink.limit - sink.received) {
        sink.tooLarge = true;
        return false;
    }
    sink.received += size;
    if (sink.fixed)
        return true;
    if (!sink.out->append(data, size)) {
        sink.outOfMemory = true;
        return false;
    }
    return true;
}

} // namespace

struct NrHttpRequestImpl {
    NrString url;
    bool cookies = false;
    std::vector<std::pair<NrString, NrString>> headers;
    unsigned timeoutSeconds = NrHttpRequest::kDefaultTimeoutSeconds;
    // Nothing is cached locally, so every request already reloads.
    bool ignoreCache = false;
    uint64_t maxReplyBytes = NrHttpRequest::kDefaultMaxReplyBytes;
    bool credentials = false;
    NrString lastError;
    long lastStatus = 0;
};

void NrHttpRequest::globalInit(const NrString& userAgent, const NrString& /*certificateFile*/)
{
    std::lock_guard<std::mutex> guard(gGlobalsLock);
    gUserAgent = userAgent;
}

void NrHttpRequest::globalTerminate()
{
}

void NrHttpRequest::setCaBundle(const NrString& path)
{
    std::lock_guard<std::mutex> guard(gGlobalsLock);
    gCaBundle = path;
}

NrString NrHttpRequest::getCaBundle()
{
    std::lock_guard<std::mutex> guard(gGlobalsLock);
    return gCaBundle;
}

NrHttpRequest::NrHttpRequest(const NrString& url, bool handleCookies)
    : fImpl(new NrHttpRequestImpl)
{
    fImpl->url = url;
    fImpl->cookies = handleCookies;
    NrString userAgent;
    {
        std::lock_guard<std::mutex> guard(gGlobalsLock);
        userAgent = gUserAgent;
    }
    setHeader("User-Agent", userAgent);
}

NrHttpRequest::~NrHttpRequest()
{
    delete fImpl;
}

void NrHttpRequest::setHeader(const NrString& name, const NrString& value)
{
    if (!isValidHeaderName(name.getChars()) || !isValidHeaderValue(value.getChars()))
        return;
    for (auto& header : fImpl->headers) {
        if (strcasecmp(header.first.getChars(), name.getChars()) == 0) {
            header.second = value;
            return;
        }
    }
    fImpl->headers.emplace_back(name, value);
}

void NrHttpRequest::clearHeaders()
{
    for (auto& header : fImpl->headers)
        header.second = "";
}

void NrHttpRequest::setTimeout(unsigned /*timeout*/)
{
    fImpl->timeoutSeconds = kTimeoutSeconds;
}

void NrHttpRequest::setIdleTimeoutSeconds(unsigned seconds)
{
    fImpl->timeoutSeconds = seconds ? seconds : 1;
}

unsigned NrHttpRequest::getTimeoutSeconds() const
{
    return fImpl->timeoutSeconds;
}

void NrHttpRequest::setIgnoreCache(bool ignore)
{
    fImpl->ignoreCache = ignore;
}

void NrHttpRequest::setMaxReplyBytes(uint64_t bytes)
{
    fImpl->maxReplyBytes = bytes;
}

uint64_t NrHttpRequest::getMaxReplyBytes() const
{
    return fImpl->maxReplyBytes;
}

void NrHttpRequest::setCarriesCredentials(bool carries)
{
    fImpl->credentials = carries;
}

bool NrHttpRequest::carriesCredentials() const
{
    return fImpl->credentials;
}

bool NrHttpRequest::sendRequest(eVerb verb, const void* body, uint64_t length, NrBuffer& out)
{
    ReplySink sink;
    sink.out = &out;
    sink.fixed = out.isFixed();
    sink.limit = fImpl->maxReplyBytes;
    if (!sink.fixed)
        out.setDataSize(0);

    NrHttpTransfer transfer;
    transfer.url = fImpl->url.getChars();
    switch (verb) {
    case kPost:
        transfer.method = NrHttpTransfer::kPost;
        break;
    case kPut:
        transfer.method = NrHttpTransfer::kPut;
        break;
    default:
        transfer.method = NrHttpTransfer::kGet;
        break;
    }
    if (transfer.method != NrHttpTransfer::kGet && body && length) {
        transfer.body = body;
        transfer.bodyLength = length;
    }
    // The transport writes Content-Length from the body it actually sends, on
    // every request of a redirect chain. A header kept from an earlier send
    // would misframe a later one without a body.
    for (const auto& header : fImpl->headers) {
        if (strcasecmp(header.first.getChars(), kContentLength) != 0)
            transfer.headers.emplace_back(header.first.getChars(), header.second.getChars());
    }
    transfer.cookies = fImpl->cookies;
    transfer.carriesCredentials = fImpl->credentials;
    transfer.idleTimeoutSeconds = fImpl->timeoutSeconds;
    transfer.caBundle = getCaBundle().getChars();
    if (transfer.caBundle.empty()) {
        const char* fromEnvironment = std::getenv("NORVANE_CA_BUNDLE");
        if (fromEnvironment)
            transfer.caBundle = fromEnvironment;
    }
    transfer.maxBodyBytes = fImpl->maxReplyBytes;
    transfer.announce = reserveAnnounced;
    transfer.sink = appendReply;
    transfer.sinkContext = &sink;

    fImpl->lastError = "";
    fImpl->lastStatus = 0;

    NrHttpTransferResult result;
    NrHttpPerformTransfer(transfer, result);
    fImpl->lastStatus = result.status;

    if (!result.completed) {
        // A broken transfer yields no body, as the whole reply or nothing.
        if (!sink.fixed)
            out.setDataSize(0);
        if (sink.tooLarge || result.tooLarge)
            fImpl->lastError.formatString("The reply is larger than the limit of %llu bytes",
                                          static_cast<unsigned long long>(fImpl->maxReplyBytes));
        else if (sink.outOfMemory)
            fImpl->lastError = "Out of memory while receiving the reply";
        else
            fImpl->lastError = result.error.c_str();
        if (fImpl->lastError.getByteLength() == 0)
            fImpl->lastError = "The request failed";
        return false;
    }
    return sink.received > 0;
}

NrString NrHttpRequest::getLastErrorString() const
{
    return fImpl->lastError;
}

long NrHttpRequest::getLastStatusCode() const
{
    return fImpl->lastStatus;
}
