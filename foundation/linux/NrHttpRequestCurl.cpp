// URL loading for NrHttpRequest on libcurl.

#include "NrHttpTransport.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

namespace {

std::once_flag gCurlOnce;
CURLcode gCurlInitResult = CURLE_FAILED_INIT;
// The process-wide cookie store, shared by every request that handles
// cookies; it lives as long as the process.
CURLSH* gCookieShare = nullptr;
std::mutex gShareLocks[CURL_LOCK_DATA_LAST];

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*)
{
    gShareLocks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void*)
{
    gShareLocks[data].unlock();
}

void initCurlOnce()
{
    std::call_once(gCurlOnce, [] {
        gCurlInitResult = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (gCurlInitResult != CURLE_OK)
            return;
        CURLSH* share = curl_share_init();
        if (share
            && curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare) == CURLSHE_OK
            && curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare) == CURLSHE_OK
            && curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) == CURLSHE_OK) {
            gCookieShare = share;
        } else if (share) {
            curl_share_cleanup(share);
        }
    });
}

struct Upload {
    const unsigned char* data;
    uint64_t length;
    uint64_t offset;
};

size_t readUpload(char* buffer, size_t size, size_t count, void* context)
{
    Upload& upload = *static_cast<Upload*>(context);
    const uint64_t room = static_cast<uint64_t>(size) * count;
    const uint64_t left = upload.length - upload.offset;
    const size_t n = static_cast<size_t>(left < room ? left : room);
    std::memcpy(buffer, upload.data + upload.offset, n);
    upload.offset += n;
    return n;
}

// A redirect that keeps the method (307, 308) sends the body again.
int seekUpload(void* context, curl_off_t offset, int origin)
{
    Upload& upload = *static_cast<Upload*>(context);
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > upload.length)
        return CURL_SEEKFUNC_CANTSEEK;
    upload.offset = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

struct ReplyWriter {
    const NrHttpTransfer* transfer;
    CURL* curl;
    bool started;  // this hop's first bytes have been seen
    bool discard;  // this hop is a redirect: its body is nobody's reply
    bool location; // the reply being read names a Location
};

// Notes whether the reply whose headers arrive names a Location, so that its
// body can be told from the reply's before curl knows where it would go.
size_t readHeader(char* data, size_t size, size_t count, void* context)
{
    ReplyWriter& writer = *static_cast<ReplyWriter*>(context);
    const size_t n = size * count;
    if (n >= 5 && strncasecmp(data, "HTTP/", 5) == 0)
        writer.location = false; // a new reply, an interim one included
    else if (n >= 9 && strncasecmp(data, "Location:", 9) == 0)
        writer.location = std::strspn(data + 9, " \t\r\n") < n - 9;
    return n;
}

// A 3xx reply that names where to go next; curl resolves a relative
// Location against the URL of the hop once the reply is read. next: curl's,
// valid until the next transfer on this handle.
bool isRedirect(CURL* curl, long& status, const char*& next)
{
    char* target = nullptr;
    status = 0;
    const bool redirect = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 300
        && status <= 399 && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target;
    next = target;
    return redirect;
}

size_t writeReply(char* data, size_t size, size_t count, void* context)
{
    ReplyWriter& writer = *static_cast<ReplyWriter*>(context);
    const NrHttpTransfer& transfer = *writer.transfer;
    const size_t n = size * count;
    if (!writer.started) {
        writer.started = true;
        long status = 0;
        writer.discard = writer.location && curl_easy_getinfo(writer.curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK
            && status >= 300 && status <= 399;
        curl_off_t length = -1;
        if (!writer.discard && transfer.announce
            && curl_easy_getinfo(writer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
            transfer.announce(transfer.sinkContext, static_cast<uint64_t>(length));
    }
    if (writer.discard)
        return n;
    return transfer.sink(transfer.sinkContext, data, n) ? n : 0;
}

std::string lowerCase(const char* text)
{
    std::string out(text ? text : "");
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Scheme, host name and port (the scheme's default when the URL names none)
// of an absolute URL, as curl's own URL parser reads them.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin& other) const
    {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
    // For a message: a host name from a Location header can be of any length.
    std::string hostAndPort() const
    {
        const size_t kShown = 100;
        return (host.size() > kShown ? host.substr(0, kShown) + "..." : host) + ":" + port;
    }
};

bool originOf(const std::string& url, Origin& origin)
{
    CURLU* parsed = curl_url();
    if (!parsed)
        return false;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    const bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK
        && curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK
        && curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK
        && curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (ok) {
        origin.scheme = lowerCase(scheme);
        origin.host = lowerCase(host);
        origin.port = port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    return ok;
}

// Watches for idleness: the low-speed limit averages over several seconds,
// this notices the exact moment the idle time is used up.
struct IdleWatch {
    std::chrono::steady_clock::duration limit;
    std::chrono::steady_clock::time_point lastActivity;
    curl_off_t received;
    curl_off_t sent;
    bool timedOut;
};

int watchIdle(void* context, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent)
{
    IdleWatch& watch = *static_cast<IdleWatch*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (received != watch.received || sent != watch.sent) {
        watch.received = received;
        watch.sent = sent;
        watch.lastActivity = now;
        return 0;
    }
    if (now - watch.lastActivity < watch.limit)
        return 0;
    watch.timedOut = true;
    return 1;
}

bool hasHeader(const NrHttpTransfer& transfer, const char* name)
{
    for (const auto& header : transfer.headers) {
        if (strcasecmp(header.first.c_str(), name) == 0)
            return true;
    }
    return false;
}

struct EasyHandle {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle()
    {
        if (curl)
            curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
    }
    bool addHeader(const std::string& line)
    {
        curl_slist* list = curl_slist_append(headers, line.c_str());
        if (!list)
            return false;
        headers = list;
        return true;
    }
};

} // namespace

void NrHttpPerformTransfer(const NrHttpTransfer& transfer, NrHttpTransferResult& result)
{
    result = NrHttpTransferResult();
    initCurlOnce();
    if (gCurlInitResult != CURLE_OK) {
        result.error = curl_easy_strerror(gCurlInitResult);
        return;
    }
    if (transfer.bodyLength > static_cast<uint64_t>(INT64_MAX)) {
        result.error = "The request body is too large";
        return;
    }

    EasyHandle easy;
    if (!easy.curl) {
        result.error = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
        return;
    }
    CURL* curl = easy.curl;
    char errorText[CURL_ERROR_SIZE] = {};

    for (const auto& header : transfer.headers) {
        // "Name;" is curl's way of sending a header with an empty value.
        const std::string line = header.second.empty() ? header.first + ";" : header.first + ": " + header.second;
        if (!easy.addHeader(line)) {
            result.error = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
            return;
        }
    }
    // No interim 100 Continue round trip before a large body.
    if (!hasHeader(transfer, "Expect") && !easy.addHeader("Expect:")) {
        result.error = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
        return;
    }

    const long idle = static_cast<long>(transfer.idleTimeoutSeconds ? transfer.idleTimeoutSeconds : 1);
    Upload upload{static_cast<const unsigned char*>(transfer.body), transfer.body ? transfer.bodyLength : 0, 0};

    IdleWatch watch{std::chrono::seconds(idle), std::chrono::steady_clock::now(), 0, 0, false};

    CURLcode code = CURLE_OK;
    auto set = [&code, curl](CURLoption option, auto value) {
        if (code == CURLE_OK)
            code = curl_easy_setopt(curl, option, value);
    };
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, hop by hop, so that each target is
    // checked before anything is sent to it.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // Verification is never turned off. An extra CA file adds to the system
    // directory of CAs, which stays in use.
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!transfer.caBundle.empty())
        set(CURLOPT_CAINFO, transfer.caBundle.c_str());
    // An idle limit, not a total one: a large download may take as long as
    // it keeps moving.
    set(CURLOPT_CONNECTTIMEOUT, idle);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, idle);
    set(CURLOPT_XFERINFOFUNCTION, watchIdle);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&watch));
    set(CURLOPT_NOPROGRESS, 0L);
    // Refuses an announced length above the limit from the headers; a body
    // without one is counted by the caller's sink.
    if (transfer.maxBodyBytes && transfer.maxBodyBytes <= static_cast<uint64_t>(INT64_MAX))
        set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.maxBodyBytes));
    set(CURLOPT_HTTPHEADER, easy.headers);
    set(CURLOPT_WRITEFUNCTION, writeReply);
    ReplyWriter writer{&transfer, curl, false, false, false};
    set(CURLOPT_WRITEDATA, static_cast<void*>(&writer));
    set(CURLOPT_HEADERFUNCTION, readHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&writer));
    if (transfer.cookies) {
        if (gCookieShare)
            set(CURLOPT_SHARE, gCookieShare);
        set(CURLOPT_COOKIEFILE, "");
    }
    switch (transfer.method) {
    case NrHttpTransfer::kPost:
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDS, upload.length ? static_cast<const void*>(upload.data) : static_cast<const void*>(""));
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.length));
        break;
    case NrHttpTransfer::kPut:
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_READFUNCTION, readUpload);
        set(CURLOPT_READDATA, static_cast<void*>(&upload));
        set(CURLOPT_SEEKFUNCTION, seekUpload);
        set(CURLOPT_SEEKDATA, static_cast<void*>(&upload));
        set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.length));
        break;
    default:
        set(CURLOPT_HTTPGET, 1L);
        break;
    }

    // A request that started on TLS stays on it: a redirect to plain HTTP
    // would carry its headers, and for 307 and 308 its body, in the clear.
    Origin start;
    const bool parsed = originOf(transfer.url, start);
    const bool secure = parsed && start.scheme == "https";
    std::string url = transfer.url;
    NrHttpTransfer::Method method = transfer.method;
    for (int hop = 0; code == CURLE_OK; ++hop) {
        set(CURLOPT_URL, url.c_str());
        if (code != CURLE_OK)
            break;
        upload.offset = 0;
        writer.started = false;
        writer.discard = false;
        writer.location = false;
        watch.lastActivity = std::chrono::steady_clock::now();
        watch.received = 0;
        watch.sent = 0;
        errorText[0] = '\0';
        code = curl_easy_perform(curl);
        long status = 0;
        const char* next = nullptr;
        if (code != CURLE_OK || !isRedirect(curl, status, next))
            break;
        result.status = status;
        const std::string target = next;
        Origin to;
        if (!parsed || !originOf(target, to)) {
            result.redirectRefused = true;
            result.error = "Redirected to an address that cannot be read";
            return;
        }
        if (secure ? to.scheme != "https" : (to.scheme != "http" && to.scheme != "https")) {
            result.redirectRefused = true;
            result.error = "Redirected to an address that is not https (" + to.scheme + "://" + to.hostAndPort()
                + "); not followed";
            return;
        }
        if (transfer.carriesCredentials && !(to == start)) {
            result.redirectRefused = true;
            result.error = "Redirected to another host (" + to.hostAndPort()
                + "); not followed, since the request carries credentials";
            return;
        }
        if (hop + 1 > NrHttpTransfer::kMaxRedirects) {
            result.redirectRefused = true;
            result.error = "Too many redirects (more than " + std::to_string(NrHttpTransfer::kMaxRedirects) + ")";
            return;
        }
        // As browsers do: 303 asks for the target with GET, and 301 and 302
        // turn a POST into a GET; 307 and 308 keep the method and the body.
        if (method != NrHttpTransfer::kGet
            && (status == 303 || (method == NrHttpTransfer::kPost && (status == 301 || status == 302)))) {
            method = NrHttpTransfer::kGet;
            set(CURLOPT_HTTPGET, 1L);
        }
        url = target;
    }

    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
        result.status = status;
    if (code == CURLE_OK) {
        result.completed = true;
        return;
    }
    if (code == CURLE_FILESIZE_EXCEEDED) {
        result.tooLarge = true;
        result.error = curl_easy_strerror(code);
        return;
    }
    if (watch.timedOut) {
        char text[96];
        std::snprintf(text, sizeof text, "The request timed out: nothing moved for %ld seconds", idle);
        result.error = text;
        return;
    }
    result.error = errorText[0] ? errorText : curl_easy_strerror(code);
}
