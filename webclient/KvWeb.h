#pragma once

// The process-wide client of the maker's web service: sign-in, release lists,
// the firmware download and the service's other calls, over HTTPS with JSON
// replies. Every call is synchronous and returns a truth value; after a
// failure the calling thread reads lastErrorCode and lastErrorString.

#include "NrBuffer.h"
#include "NrString.h"
#include "NrVariant.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

// Percent-encoding of the UTF-8 bytes of text: letters, digits and
// "_-.*!'()" stay, every other byte becomes %XX (upper-case hex).
NrString EscapeString(const NrString& text);

// Name of the operating system; its major and minor version numbers go
// through the pointers that are not null (0 when unknown).
NrString getOS(int* major, int* minor);

class KvWeb {
public:
    // Used when the host setting is empty.
    static constexpr const char* kDefaultHost = "www.norvane.com";

    // Error codes beside the service's own ones.
    enum {
        kErrNoAppName = -3,
        kErrNoAppVersion = -4,
        kErrMalformedJson = -5,
        kErrTransport = -6,
        kErrOperationFailed = -7,
        kErrNoData = -8,
        kErrPasswordsDiffer = -9,
        kErrInvalidParameters = -10,
    };

    // Reply ceilings: an envelope reply is JSON of a few KiB (a long preset
    // list a few hundred), a download is one firmware archive or preset,
    // of a few MiB at most. A longer reply fails with kErrTransport.
    static constexpr uint64_t kDefaultMaxEnvelopeReplyBytes = 8ull << 20;
    static constexpr uint64_t kDefaultMaxDownloadBytes = 256ull << 20;

    // A counted hold on the client. While one exists the client stays
    // alive, whatever terminate does; every call is made through one. A
    // pointer taken with get() is good only while its Ref lives.
    class Ref {
    public:
        Ref() = default;
        Ref(const Ref& other);
        Ref(Ref&& other) noexcept : fWeb(other.fWeb) { other.fWeb = nullptr; }
        Ref& operator=(Ref other) noexcept
        {
            std::swap(fWeb, other.fWeb);
            return *this;
        }
        ~Ref();

        KvWeb* operator->() const { return fWeb; }
        KvWeb& operator*() const { return *fWeb; }
        KvWeb* get() const { return fWeb; }
        explicit operator bool() const { return fWeb != nullptr; }

    private:
        friend class KvWeb;
        explicit Ref(KvWeb* held) : fWeb(held) {} // its hold already counted
        KvWeb* fWeb = nullptr;
    };

    // The client, counted: a last terminate while the caller holds it
    // leaves the freeing to the last Ref.
    static Ref sharedInstance();

    // The first call sets the client up with these values; every call counts
    // one more user. caCertFile is handed to the HTTP layer as it stands;
    // caBundle, when not empty, is the extra CA file that HTTPS peers are
    // verified against (beside the system's). logLevel 0 writes no line,
    // 1 the error lines, 2 also the traces.
    static void initialize(const NrString& appName, const NrString& appVersion, const NrString& apiKey,
                           const NrString& host, const NrString& caCertFile, int logLevel = 0,
                           const NrString& caBundle = NrString());
    // One user less; the last one destroys the client, or leaves that to the
    // last Ref still held on it.
    static void terminate();

    // Stores the values on this instance as the first initialize does,
    // without the User-Agent and without counting. Only before any call.
    void init(const NrString& appName, const NrString& appVersion, const NrString& apiKey, const NrString& host,
              const NrString& caCertFile, int logLevel = 0);

    // The last failure of a call made on the calling thread: each worker
    // thread reads its own call's outcome. A success changes neither.
    static int lastErrorCode();
    static NrString lastErrorString();

    // The three call envelopes: the parameters (a dictionary, left as the
    // caller gave it) and the envelope's own entries travel as a form body,
    // a query string or a multipart form; data receives the reply's "data".
    // A reply with an HTTP status of 400 or more fails, also when its body
    // says "OK".
    bool post(const NrString& method, const NrVariant& params, NrVariant& data);
    bool call(const NrString& method, const NrVariant& params, NrVariant& data);
    bool postData(const NrString& method, const NrVariant& params, const NrBuffer& file, NrVariant& data);

    // The transports under the envelopes; reply receives the response body.
    // Redirects are followed on https only, and a call whose parameters hold
    // a credential (every envelope call) only to its own host: a redirect to
    // another host fails the call, with nothing sent there.
    bool httpGet(const NrString& method, const NrVariant& params, NrBuffer& reply, bool restPath);
    bool httpPost(const NrString& method, const NrVariant& params, NrBuffer& reply);
    bool httpPostData(const NrString& method, const NrVariant& params, const NrBuffer& file, NrBuffer& reply);

    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void LogError(const char* method);

    // Release lists and the firmware download. The download follows an
    // https redirect to another host as well: what goes there is only the
    // address the service named.
    bool getUpdates(uint32_t productsId, uint32_t midiId, const NrString& lang, NrVariant& out);
    bool getFWUpdatesForProduct(uint32_t midiId, const NrString& lang, NrVariant& out);
    bool getFWUpdateImageForRelease(uint64_t releaseId, NrBuffer& image);

    // Account.
    bool login(const NrString& user, const NrString& password);
    // Forgets the sign-in token: later calls go out with the API key.
    void logout();
    bool ping(NrString& out);
    bool getUser(NrVariant& data);
    bool createUser(const NrString& user, const NrString& email, const NrString& password,
                    const NrString& repeatedPassword, bool optIn);
    bool resetPasswordwithUsername(const NrString& user, const NrString& email);
    bool getMagicCookie(NrString& cookie);
    NrString getAccountURL();
    NrString getStoreURL();

    // Preset sharing.
    bool toneRate(uint64_t id, int32_t rating, int& newRating);
    bool toneUnrate(uint64_t id, int& newRating);
    bool toneShare(uint64_t id, NrString& url);
    bool toneUnshare(uint64_t id);
    bool toneFavorite(uint64_t id, uint64_t songId);
    bool toneUnfavorite(uint64_t id, uint64_t songId);
    bool getMyTones(NrVariant& list);
    bool getMyTones(NrVariant& params, NrVariant& list);
    bool getMyTonesFromRev(int32_t revision, NrVariant& list);
    bool getTones(NrVariant& params, NrVariant& list);
    bool getToneData(uint64_t id, NrBuffer& data);
    bool uploadTone(const NrBuffer& preset, NrVariant& result);
    bool publishTone(const NrBuffer& preset, NrVariant& result);
    bool updateTone(const NrBuffer& preset, uint64_t id, NrVariant& result);
    bool deleteTone(uint64_t id);
    uint64_t getLastSearchedSongId() const { return lastSearchedSongId.load(); }

    // Songs and statistics.
    bool getSongIDFromiTuneswithArtist(const NrString& artist, const NrString& title, unsigned long long& songId);
    bool getSongIDFromSource(const NrString& source, const NrString& id, unsigned long long& songId);
    bool getSongWithID(uint64_t songId, NrVariant& record);
    bool reportStat(const NrString& ssid, const NrString& said, const NrString& v);

    // Largest reply body of an envelope call and of a download (the image,
    // a preset, and the public transports). 0 is taken as the default.
    void setReplyCeilings(uint64_t envelopeBytes, uint64_t downloadBytes);
    uint64_t maxEnvelopeReplyBytes() const { return fMaxEnvelopeReply.load(); }
    uint64_t maxDownloadBytes() const { return fMaxDownload.load(); }

    NrString getHost() const { return host; }
    int getLogLevel() const { return logLevel.load(); }
    bool hasToken() const;

private:
    KvWeb();
    ~KvWeb() = default;
    KvWeb(const KvWeb&) = delete;
    KvWeb& operator=(const KvWeb&) = delete;

    enum eEnvelope { kViaPost, kViaGet, kViaMultipart };
    bool envelope(eEnvelope via, const NrString& method, const NrVariant& params, const NrBuffer* file,
                  NrVariant& data);
    // Sends one request; a completed exchange without a body gives true and
    // an empty reply. status receives the HTTP status when not null.
    // credentials: the request carries a key, token or password, so it
    // follows no redirect to another host.
    bool send(int verb, const NrString& url, const char* contentType, const void* body, uint64_t length,
              bool multipart, bool credentials, uint64_t maxReply, NrBuffer& reply, long* status);
    // A parameter that is a credential by its name, or whose value is the
    // held token or the API key.
    bool holdsCredential(const NrVariant& params) const;
    // mayLeaveHost: redirects to other https hosts are followed even though
    // the query holds a credential (the firmware download; see there).
    bool httpGetStatus(const NrString& method, const NrVariant& params, NrBuffer& reply, bool restPath,
                       uint64_t maxReply, long* status, bool mayLeaveHost = false);
    bool httpPostLimited(const NrString& method, const NrVariant& params, uint64_t maxReply, NrBuffer& reply,
                         long* status = nullptr);
    bool httpPostDataLimited(const NrString& method, const NrVariant& params, const NrBuffer& file,
                             uint64_t maxReply, NrBuffer& reply, long* status = nullptr);
    static void release(KvWeb* web);
    // The raw downloads: a failed status or an empty body is never handed on.
    bool download(const char* name, const NrString& method, const NrVariant& params, bool restPath,
                  bool mayLeaveHost, NrBuffer& body);
    bool statusCheck(const NrVariant& data, const char* name);
    bool listTones(NrVariant& params, NrVariant& list, bool search);
    bool searchTerms(const NrVariant& params, const char* name);
    bool takeToken(const NrVariant& data, const char* name);
    bool songLookup(const char* name, NrVariant& params, unsigned long long& songId);
    bool rate(const char* method, const char* name, uint64_t id, const int32_t* rating, int& newRating);
    bool simpleToneCall(const char* method, const char* name, NrVariant& params);
    NrString siteURL(const char* page);

    NrString currentToken() const;
    void setToken(const NrString& value);
    void setError(int code, const NrString& text);
    void storeSettings(const NrString& appName, const NrString& appVersion, const NrString& apiKey,
                       const NrString& host, const NrString& caCertFile, int logLevel);

    // Guarded by fTokenLock: a call sends either the old or the new token.
    NrString token;
    NrString host;
    std::atomic<int> logLevel;
    NrString appName;
    NrString appVersion;
    std::atomic<uint64_t> lastSearchedSongId;
    NrString apiKey;
    NrString caCertFile;

    std::atomic<uint64_t> fMaxEnvelopeReply;
    std::atomic<uint64_t> fMaxDownload;

    mutable std::mutex fTokenLock;
    // Guarded by the client's lifetime lock.
    int fHolds = 0;
    bool fOrphaned = false;
};
