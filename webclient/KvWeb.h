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

    static KvWeb* sharedInstance();

    // The first call sets the client up with these values; every call counts
    // one more user. caCertFile is handed to the HTTP layer as it stands;
    // caBundle, when not empty, is the extra CA file that HTTPS peers are
    // verified against (beside the system's). logLevel 0 writes no line,
    // 1 the error lines, 2 also the traces.
    static void initialize(const NrString& appName, const NrString& appVersion, const NrString& apiKey,
                           const NrString& host, const NrString& caCertFile, int logLevel = 0,
                           const NrString& caBundle = NrString());
    // One user less; the last one destroys the client, or leaves that to the
    // last call still running on it.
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
    bool post(const NrString& method, const NrVariant& params, NrVariant& data);
    bool call(const NrString& method, const NrVariant& params, NrVariant& data);
    bool postData(const NrString& method, const NrVariant& params, const NrBuffer& file, NrVariant& data);

    // The transports under the envelopes; reply receives the response body.
    bool httpGet(const NrString& method, const NrVariant& params, NrBuffer& reply, bool restPath);
    bool httpPost(const NrString& method, const NrVariant& params, NrBuffer& reply);
    bool httpPostData(const NrString& method, const NrVariant& params, const NrBuffer& file, NrBuffer& reply);

    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void LogError(const char* method);

    // Release lists and the firmware download.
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

    NrString getHost() const { return host; }
    int getLogLevel() const { return logLevel.load(); }
    bool hasToken() const;

private:
    KvWeb();
    ~KvWeb() = default;
    KvWeb(const KvWeb&) = delete;
    KvWeb& operator=(const KvWeb&) = delete;

    // Held by every call for its whole run, so that the last terminate
    // cannot free the client under it.
    class Busy {
    public:
        explicit Busy(KvWeb* web);
        ~Busy();

    private:
        KvWeb* fWeb;
    };

    enum eEnvelope { kViaPost, kViaGet, kViaMultipart };
    bool envelope(eEnvelope via, const NrString& method, const NrVariant& params, const NrBuffer* file,
                  NrVariant& data);
    // Sends one request; a completed exchange without a body gives true and
    // an empty reply. status receives the HTTP status when not null.
    bool send(int verb, const NrString& url, const char* contentType, const void* body, uint64_t length,
              bool multipart, NrBuffer& reply, long* status);
    bool httpGetStatus(const NrString& method, const NrVariant& params, NrBuffer& reply, bool restPath,
                       long* status);
    // The raw downloads: a failed status or an empty body is never handed on.
    bool download(const char* name, const NrString& method, const NrVariant& params, bool restPath,
                  NrBuffer& body);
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

    mutable std::mutex fTokenLock;
    // Guarded by the client's lifetime lock.
    int fActiveCalls = 0;
    bool fOrphaned = false;
};
