/*
 * Sends the web service's requests over HTTPS and turns each outcome into a truth value plus an
 * error kept for the calling thread. An envelope call copies the parameters, adds the
 * application's entries and one credential, goes through a query string, form or multipart
 * transport, and has KvWebReply judge the JSON. The transports all end in send; raw downloads
 * share the query string path but judge the HTTP status themselves. The shared instance lives by
 * two counts under gLifeLock: the users of initialize and the Refs held. LogError prints the
 * thread's stored error, so setError has to run first.
 */
#include "KvWeb.h"

#include "KvWebReply.h"
#include "NrHttpRequest.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Guards the shared instance, the count of its users and each instance's
// count of running calls.
std::mutex gLifeLock;
// Null until the first sharedInstance or initialize, and again after the last terminate. An
// orphaned instance is no longer reachable from here, only through its Refs.
KvWeb* sharedInst = nullptr;
int initCount = 0;
// True while a bundle given to initialize is in force, so that terminate undoes only what
// initialize set. Guarded by gLifeLock as well.
bool gCaBundleSet = false;

// The last failure of a call made on this thread.
struct ThreadError {
    int code = 0;
    NrString text;
};
thread_local ThreadError tError;

// One line at a time goes through the one buffer.
std::mutex gLogLock;
char gLogLine[32768];

const char kRestRoot[] = "/api/rest/v1";
// The part lines, the closing line, the Content-Type header and the check of the file all build on
// this one constant and have to agree.
const char kBoundary[] = "0xKhTmLbOuNdArY";
const char kMask[] = "***";

// Parameters whose values a log line never shows.
bool isSecret(const char* key)
{
    static const char* const secrets[] = {"apikey", "token", "usid", "pass", "password"};
    for (const char* secret : secrets) {
        // The comparison is exact, case included, and expects the key before percent-encoding.
        if (std::strcmp(key, secret) == 0)
            return true;
    }
    return false;
}

// The "key=value" pairs of a params dictionary in key order, for the wire
// and, with the secrets masked, for the log.
void buildPairs(const NrVariant& params, std::string& wire, std::string& logged)
{
    // Parameters that are not a dictionary count as none: both strings stay as they were.
    const NrVariantDictionary* dict = params.getDictionary();
    if (!dict)
        return;
    for (auto* n = dict->First(); n; n = dict->Next(n)) {
        const NrString key = n->key.toString();
        const NrString value = n->value.toString();
        const NrString escapedKey = EscapeString(key);
        const NrString escapedValue = EscapeString(value);
        // The separator for both strings hangs on wire alone, so the two must start out empty
        // together. The entries a = "x y" and token = "T1" give "a=x%20y&token=T1" on the wire and
        // "a=x%20y&token=***" in the log.
        if (!wire.empty()) {
            wire += '&';
            logged += '&';
        }
        wire.append(escapedKey.getChars()).append("=").append(escapedValue.getChars());
        logged.append(escapedKey.getChars()).append("=").append(isSecret(key.getChars()) ? kMask
                                                                                        : escapedValue.getChars());
    }
}

std::string restURL(const NrString& host, const NrString& method)
{
    // Host and method go in as they stand, without escaping; the root has no closing slash, so one
    // is added before the method.
    return std::string("https://") + host.getChars() + kRestRoot + "/" + method.getChars();
}

bool hasLineBreak(const NrString& text)
{
    return std::strpbrk(text.getChars(), "\r\n") != nullptr;
}

// A delimiter is CR LF "--" boundary; the CR LF before the file belongs to it.
bool holdsBoundaryLine(const NrBuffer& file)
{
    const std::string dashes = std::string("--") + kBoundary;
    const std::string delimiter = "\r\n" + dashes;
    const char* data = reinterpret_cast<const char*>(file.data());
    const size_t size = file.size();
    // The size test comes first because memcmp would otherwise read past the end of a short file.
    // The dashes and the boundary take 17 bytes, so a file of 16 bytes cannot match here.
    if (size >= dashes.size() && std::memcmp(data, dashes.data(), dashes.size()) == 0)
        return true;
    // search returns the end of the range when nothing matches, so any other result is a hit. An
    // empty file holds no delimiter.
    return size && std::search(data, data + size, delimiter.begin(), delimiter.end()) != data + size;
}

} // namespace

NrString EscapeString(const NrString& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.getChars());
    // Three output bytes for one input byte is the worst case, so the string does not have to grow
    // in the loop.
    out.reserve(text.getByteLength() * 3);
    for (; *p; ++p) {
        const unsigned char c = *p;
        // strchr also matches the terminating zero of its list, but the loop ends before c can be
        // 0. Bytes from 0x80 up are never plain, so a multi-byte character is escaped byte by
        // byte.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || std::strchr("_-.*!'()", c) != nullptr;
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high half of the byte comes first: a space, 0x20, gives the digits 2 and 0, thus
            // "%20"; the bytes C3 A9 give "%C3%A9".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return NrString(out.c_str());
}

// The source Ref has to live through the copy: its own hold keeps the instance from being freed
// before the new one is counted.
KvWeb::Ref::Ref(const Ref& other) : fWeb(other.fWeb)
{
    if (!fWeb)
        return;
    std::lock_guard<std::mutex> guard(gLifeLock);
    ++fWeb->fHolds;
}

KvWeb::Ref::~Ref()
{
    // A Ref that was moved from holds null, which release ignores, so a hold that changed owner is
    // given back once.
    release(fWeb);
}

void KvWeb::release(KvWeb* web)
{
    if (!web)
        return;
    KvWeb* doomed = nullptr;
    {
        std::lock_guard<std::mutex> guard(gLifeLock);
        // Reaching zero is not enough to free the instance: without the orphan mark it is still
        // the shared one and waits for the next caller. With two holds at the last terminate, the
        // first release leaves 1 and does nothing, the second reaches 0 and frees.
        if (--web->fHolds == 0 && web->fOrphaned)
            doomed = web;
    }
    // The instance is deleted after the lock is let go. No other thread can reach it by then, as
    // it is neither shared nor held.
    delete doomed;
}

KvWeb::KvWeb()
    : host(kDefaultHost), logLevel(0), lastSearchedSongId(0), fMaxEnvelopeReply(kDefaultMaxEnvelopeReplyBytes),
      fMaxDownload(kDefaultMaxDownloadBytes)
{
}

// The hold is counted under the lock that terminate takes, so no terminate
// falls between handing out the pointer and counting it.
KvWeb::Ref KvWeb::sharedInstance()
{
    std::lock_guard<std::mutex> guard(gLifeLock);
    if (!sharedInst)
        sharedInst = new KvWeb;
    ++sharedInst->fHolds;
    // This constructor does not count, hence the increment above. gLifeLock is not recursive, so
    // copying a Ref or destroying one that holds an instance while the lock is held would
    // deadlock.
    return Ref(sharedInst);
}

void KvWeb::initialize(const NrString& appName, const NrString& appVersion, const NrString& apiKey,
                       const NrString& host, const NrString& caCertFile, int logLevel, const NrString& caBundle)
{
    KvWeb* doomed = nullptr;
    std::lock_guard<std::mutex> guard(gLifeLock);
    // Only the call that finds no users applies its arguments; later ones ignore them and just add
    // a user until terminate has brought the count back to 0.
    if (initCount == 0) {
        int major = 0;
        int minor = 0;
        const NrString os = getOS(&major, &minor);
        NrString userAgent;
        // With the name "App", version "1.2" and a system "X" 10.4 this gives "App/1.2 (X 10.4)
        // Norvane_WWW/0.1".
        userAgent.formatString("%s/%s (%s %d.%d) Norvane_WWW/0.1", appName.getChars(), appVersion.getChars(),
                               os.getChars(), major, minor);
        NrHttpRequest::globalInit(userAgent, caCertFile);
        if (caBundle.getByteLength()) {
            NrHttpRequest::setCaBundle(caBundle);
            gCaBundleSet = true;
        }
        // A client handed out before the first user (unnamed, so its calls
        // fail) may still be in use: the settings go into a new one, written
        // before anyone can see it.
        if (sharedInst) {
            if (sharedInst->fHolds > 0)
                sharedInst->fOrphaned = true;
            else
                doomed = sharedInst;
        }
        sharedInst = new KvWeb;
        sharedInst->storeSettings(appName, appVersion, apiKey, host, caCertFile, logLevel);
    }
    // Counted on both paths, so each initialize needs its own terminate.
    ++initCount;
    delete doomed;
}

void KvWeb::terminate()
{
    KvWeb* doomed = nullptr;
    {
        std::lock_guard<std::mutex> guard(gLifeLock);
        // A terminate without a matching initialize is ignored, so the count never drops below
        // zero and a later initialize still sees 0.
        if (initCount <= 0)
            return;
        if (--initCount > 0)
            return;
        if (sharedInst) {
            // A Ref still held keeps its instance; the last one frees it.
            if (sharedInst->fHolds > 0)
                sharedInst->fOrphaned = true;
            else
                doomed = sharedInst;
            // Cleared in both cases, so the next sharedInstance or initialize builds a new client
            // instead of handing out the orphaned one.
            sharedInst = nullptr;
        }
        if (gCaBundleSet) {
            NrHttpRequest::setCaBundle("");
            gCaBundleSet = false;
        }
        NrHttpRequest::globalTerminate();
    }
    delete doomed;
}

void KvWeb::init(const NrString& appName, const NrString& appVersion, const NrString& apiKey, const NrString& host,
                 const NrString& caCertFile, int logLevel)
{
    storeSettings(appName, appVersion, apiKey, host, caCertFile, logLevel);
}

void KvWeb::storeSettings(const NrString& appName, const NrString& appVersion, const NrString& apiKey,
                          const NrString& host, const NrString& caCertFile, int logLevel)
{
    // These strings are written without a lock, while calls read them without one; that holds only
    // as long as no call can be running on this instance. The parameters hide the fields of the
    // same name, hence "this".
    this->appName = appName;
    this->appVersion = appVersion;
    this->apiKey = apiKey;
    this->host = host.getByteLength() ? host : NrString(kDefaultHost);
    this->caCertFile = caCertFile;
    this->logLevel.store(logLevel);
}

void KvWeb::setReplyCeilings(uint64_t envelopeBytes, uint64_t downloadBytes)
{
    // Both ceilings are replaced each time, so a 0 puts that one back to its default rather than
    // leaving it: (0, 1048576) gives 8 MiB for envelopes and 1 MiB for downloads. A call already
    // under way keeps the ceiling it read at its start.
    fMaxEnvelopeReply.store(envelopeBytes ? envelopeBytes : kDefaultMaxEnvelopeReplyBytes);
    fMaxDownload.store(downloadBytes ? downloadBytes : kDefaultMaxDownloadBytes);
}

int KvWeb::lastErrorCode()
{
    return tError.code;
}

NrString KvWeb::lastErrorString()
{
    return tError.text;
}

void KvWeb::setError(int code, const NrString& text)
{
    // The storage belongs to the thread, so no lock is needed and a failure on another thread
    // cannot overwrite it.
    tError.code = code;
    tError.text = text;
}

NrString KvWeb::currentToken() const
{
    std::lock_guard<std::mutex> guard(fTokenLock);
    // The copy to return is made before the guard is released, so a concurrent setToken cannot
    // change it halfway.
    return token;
}

void KvWeb::setToken(const NrString& value)
{
    std::lock_guard<std::mutex> guard(fTokenLock);
    token = value;
}

bool KvWeb::hasToken() const
{
    std::lock_guard<std::mutex> guard(fTokenLock);
    return token.getByteLength() != 0;
}

void KvWeb::Log(int level, const char* format, ...)
{
    if (logLevel.load() < level)
        return;
    // The lock covers formatting as well as writing, since all threads share the one buffer.
    std::lock_guard<std::mutex> guard(gLogLock);
    va_list args;
    va_start(args, format);
    // A longer line is cut to 32767 characters and the closing zero, and then loses its line end.
    std::vsnprintf(gLogLine, sizeof gLogLine, format, args);
    va_end(args);
    std::fputs(gLogLine, stderr);
    std::fflush(stderr);
}

void KvWeb::LogError(const char* method)
{
    Log(1, "KvWeb ERROR: calling method %s: %d - %s\n", method, tError.code, tError.text.getChars());
}

bool KvWeb::post(const NrString& method, const NrVariant& params, NrVariant& data)
{
    return envelope(kViaPost, method, params, nullptr, data);
}

bool KvWeb::call(const NrString& method, const NrVariant& params, NrVariant& data)
{
    return envelope(kViaGet, method, params, nullptr, data);
}

bool KvWeb::postData(const NrString& method, const NrVariant& params, const NrBuffer& file, NrVariant& data)
{
    return envelope(kViaMultipart, method, params, &file, data);
}

bool KvWeb::envelope(eEnvelope via, const NrString& method, const NrVariant& params, const NrBuffer* file,
                     NrVariant& data)
{
    // Emptied before anything can fail, so a failed call does not leave an earlier reply in data.
    // params is read only afterwards, so it must not be the same object.
    data.initAsDictionary();
    if (via == kViaPost)
        Log(2, "calling (post) method: %s\n", method.getChars());
    if (appName.getByteLength() == 0) {
        setError(kErrNoAppName, "No app name specified");
        LogError(method.getChars());
        return false;
    }
    if (appVersion.getByteLength() == 0) {
        setError(kErrNoAppVersion, "No app version specified");
        LogError(method.getChars());
        return false;
    }

    // The envelope's entries go into a copy: the caller's dictionary never
    // receives the credentials.
    NrVariant request;
    // Anything that is not a dictionary is sent as a call without parameters of its own.
    if (params.getDictionary())
        request.copy(params);
    else
        request.initAsDictionary();
    // These three are set after the copy, so they replace entries of the same name from the
    // caller.
    request["format"] = NrVariant("json");
    request["appname"] = NrVariant(appName);
    request["appver"] = NrVariant(appVersion);
    // Exactly one credential goes out: a caller's entry of the other is dropped.
    const NrString heldToken = currentToken();
    NrVariantDictionary* entries = request.getDictionary();
    if (heldToken.getByteLength()) {
        request["token"] = NrVariant(heldToken);
        entries->Remove(NrVariant("apikey"));
    } else {
        request["apikey"] = NrVariant(apiKey);
        entries->Remove(NrVariant("token"));
    }

    NrBuffer reply;
    bool sent = false;
    long status = 0;
    // The public transports apply the download ceiling, so the envelopes go through the variants
    // that take a limit.
    const uint64_t ceiling = fMaxEnvelopeReply.load();
    switch (via) {
    case kViaPost:
        sent = httpPostLimited(method, request, ceiling, reply, &status);
        break;
    case kViaGet:
        sent = httpGetStatus(method, request, reply, true, ceiling, &status);
        break;
    case kViaMultipart:
        // Only postData chooses this case, and it is the one caller that passes a file; the others
        // pass null.
        sent = httpPostDataLimited(method, request, *file, ceiling, reply, &status);
        break;
    }
    // The transport has already stored the error for this thread, and data is still the empty
    // dictionary.
    if (!sent)
        return false;

    int code = 0;
    NrString text;
    const KvWebReply::eVerdict verdict = KvWebReply::readEnvelope(reply, data, code, text);
    // An error status is a failure whatever the body says; a refusal in the
    // body still gives the service's own reason.
    if (status >= 400 && (verdict == KvWebReply::kAccepted || verdict == KvWebReply::kAcceptedNoData)) {
        // readEnvelope may have filled data by now, and a failed call hands none of it on. Status
        // 500 with an accepting body thus ends as kErrTransport, while 403 with a refusal goes on
        // to the switch and keeps the service's code and text.
        data.initAsDictionary();
        NrString failed;
        failed.formatString("The service answered with HTTP status %ld", status);
        setError(kErrTransport, failed);
        LogError(method.getChars());
        return false;
    }
    switch (verdict) {
    case KvWebReply::kAccepted:
        return true;
    case KvWebReply::kEmpty:
    case KvWebReply::kAcceptedNoData:
        setError(kErrNoData, "No data received");
        break;
    case KvWebReply::kMalformed:
        setError(kErrMalformedJson, "Malformed JSON data");
        break;
    case KvWebReply::kRefused:
        setError(code, text);
        break;
    }
    LogError(method.getChars());
    // An accepted reply without data still succeeds, with empty data.
    return verdict == KvWebReply::kAcceptedNoData;
}

bool KvWeb::holdsCredential(const NrVariant& params) const
{
    const NrVariantDictionary* dict = params.getDictionary();
    if (!dict)
        return false;
    const NrString heldToken = currentToken();
    for (auto* n = dict->First(); n; n = dict->Next(n)) {
        // The name decides first; the value test below catches a token or key sent under some
        // other name. Envelope calls always match here, since each carries an "apikey" or "token"
        // entry.
        if (isSecret(n->key.toString().getChars()))
            return true;
        const NrString value = n->value.toString();
        // Empty values are left out because they would equal a token or key that is not set.
        if (value.getByteLength() && (value == heldToken || value == apiKey))
            return true;
    }
    return false;
}

bool KvWeb::send(int verb, const NrString& url, const char* contentType, const void* body, uint64_t length,
                 bool multipart, bool credentials, uint64_t maxReply, NrBuffer& reply, long* status)
{
    reply.setDataSize(0);
    NrHttpRequest request(url, false);
    // The limit and the credential mark steer the exchange itself, so both are set before
    // sendRequest.
    request.setMaxReplyBytes(maxReply);
    request.setCarriesCredentials(credentials);
    if (contentType)
        request.setHeader("Content-Type", contentType);
    if (multipart) {
        request.setTimeout(30);
        request.setIgnoreCache(true);
    }
    const bool received = request.sendRequest(static_cast<NrHttpRequest::eVerb>(verb), body, length, reply);
    // Stored before the outcome is looked at, so the caller has it for an exchange without a body
    // too.
    if (status)
        *status = request.getLastStatusCode();
    if (received)
        return true;
    const NrString error = request.getLastErrorString();
    // An exchange that completed without a body is an empty reply, which
    // the caller reports as such; only a broken exchange is a transport failure.
    if (error.getByteLength() == 0) {
        reply.setDataSize(0);
        return true;
    }
    setError(kErrTransport, error);
    return false;
}

bool KvWeb::httpGet(const NrString& method, const NrVariant& params, NrBuffer& reply, bool restPath)
{
    // No status is asked for: true means that the exchange completed, whatever HTTP status came
    // back.
    return httpGetStatus(method, params, reply, restPath, fMaxDownload.load(), nullptr);
}

bool KvWeb::httpGetStatus(const NrString& method, const NrVariant& params, NrBuffer& reply, bool restPath,
                          uint64_t maxReply, long* status, bool mayLeaveHost)
{
    // Without restPath the method is a path directly under the host.
    std::string url = restPath ? restURL(host, method) : std::string("https://") + host.getChars() + "/"
            + method.getChars();
    std::string pairs;
    std::string logged;
    buildPairs(params, pairs, logged);
    // The logged address grows beside the real one from the same base, because the query may hold
    // credentials.
    std::string loggedURL = url;
    if (!pairs.empty()) {
        url += "?" + pairs;
        loggedURL += "?" + logged;
    }
    Log(2, "httpGet url: %s\n", loggedURL.c_str());
    // False also when the caller allows leaving the host, even if the query does hold a
    // credential; this is what lets send follow such a redirect.
    const bool credentials = !mayLeaveHost && holdsCredential(params);
    return send(NrHttpRequest::kGet, url.c_str(), nullptr, nullptr, 0, false, credentials, maxReply, reply, status);
}

bool KvWeb::httpPost(const NrString& method, const NrVariant& params, NrBuffer& reply)
{
    return httpPostLimited(method, params, fMaxDownload.load(), reply);
}

bool KvWeb::httpPostLimited(const NrString& method, const NrVariant& params, uint64_t maxReply, NrBuffer& reply,
                            long* status)
{
    const std::string url = restURL(host, method);
    Log(2, "httpPost url: %s\n", url.c_str());
    std::string body;
    std::string logged;
    buildPairs(params, body, logged);
    Log(2, "TO POST: %s\n", logged.c_str());
    // Without parameters the body is null with length 0. Otherwise the request reads from the
    // local string, which outlives the synchronous send.
    return send(NrHttpRequest::kPost, url.c_str(), "application/x-www-form-urlencoded; charset=utf-8",
                body.empty() ? nullptr : body.data(), body.size(), false, holdsCredential(params), maxReply, reply,
                status);
}

bool KvWeb::httpPostData(const NrString& method, const NrVariant& params, const NrBuffer& file, NrBuffer& reply)
{
    return httpPostDataLimited(method, params, file, fMaxDownload.load(), reply);
}

bool KvWeb::httpPostDataLimited(const NrString& method, const NrVariant& params, const NrBuffer& file,
                                uint64_t maxReply, NrBuffer& reply, long* status)
{
    const std::string url = restURL(host, method);
    Log(2, "httpPostData url: %s\n", url.c_str());
    // send empties the reply as well, but the checks below return before it is reached.
    reply.setDataSize(0);

    // The file follows a line end, so a boundary line anywhere in it, its
    // very start included, would end the part there.
    if (holdsBoundaryLine(file)) {
        setError(kErrInvalidParameters, "The file holds the form's boundary");
        LogError(method.getChars());
        return false;
    }
    // Fields are written unescaped, so a line break would start a part or
    // header of the caller's making, and a quote would end the name early.
    std::string head;
    if (const NrVariantDictionary* dict = params.getDictionary()) {
        for (auto* n = dict->First(); n; n = dict->Next(n)) {
            const NrString key = n->key.toString();
            const NrString value = n->value.toString();
            if (hasLineBreak(key) || hasLineBreak(value)) {
                setError(kErrInvalidParameters, "A form field holds a line break");
                LogError(method.getChars());
                return false;
            }
            // Only the name stands between quotes in the part's header; the value follows the
            // blank line, where a quote has no meaning.
            if (std::strchr(key.getChars(), '"')) {
                setError(kErrInvalidParameters, "A form field name holds a double quote");
                LogError(method.getChars());
                return false;
            }
            head.append("--").append(kBoundary).append("\r\n");
            head.append("Content-Disposition: form-data; name=\"").append(key.getChars()).append("\"\r\n\r\n");
            head.append(value.getChars()).append("\r\n");
        }
    }
    head.append("--").append(kBoundary).append("\r\n");
    head.append("Content-Disposition: form-data; name=\"upload\"; filename=\"NrPreset.nrt\"\r\n");
    head.append("Content-Type: application/octet-stream\r\n\r\n");
    // The leading line end closes the file's part and is not taken as file content; the two dashes
    // after the boundary end the whole form. That makes 4 + 15 + 4 = 23 bytes.
    std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";

    // The full size is known here, so the buffer is sized once for head, file and tail. If memory
    // runs out the method throws, unlike its other failures, which return false.
    NrBuffer body(head.size() + file.size() + tail.size(), NrBuffer::kGrowExact);
    if (!body.append(head.data(), head.size()) || !body.append(file.data(), file.size())
        || !body.append(tail.data(), tail.size()))
        throw kNrExceptionOutOfMemory;

    char contentType[128];
    // The text takes 60 characters of the 127 that fit. A boundary of more than 82 characters
    // would be cut, and the header would no longer match the body.
    std::snprintf(contentType, sizeof contentType, "multipart/form-data; charset=%s; boundary=%s", "utf-8",
                  kBoundary);
    return send(NrHttpRequest::kPost, url.c_str(), contentType, body.data(), body.size(), true,
                holdsCredential(params), maxReply, reply, status);
}

bool KvWeb::download(const char* name, const NrString& method, const NrVariant& params, bool restPath,
                     bool mayLeaveHost, NrBuffer& body)
{
    long status = 0;
    if (!httpGetStatus(method, params, body, restPath, fMaxDownload.load(), &status, mayLeaveHost))
        return false;
    // An error page is not a firmware image or a preset.
    if (status < 200 || status > 299) {
        body.setDataSize(0);
        NrString text;
        text.formatString("Download failed: the service answered with HTTP status %ld", status);
        setError(kErrTransport, text);
        LogError(name);
        return false;
    }
    // Tested after the status, so a 404 without a body is reported as status 404, while a 204
    // passes the range test and fails here as kErrNoData.
    if (body.size() == 0) {
        setError(kErrNoData, "No data received");
        LogError(name);
        return false;
    }
    return true;
}

bool KvWeb::statusCheck(const NrVariant& data, const char* name)
{
    // Checks the status inside the reply's data, a second test after the envelope's own verdict.
    // name serves only the log line.
    if (KvWebReply::statusIsOK(data))
        return true;
    setError(kErrOperationFailed, "Operation failed");
    LogError(name);
    return false;
}
