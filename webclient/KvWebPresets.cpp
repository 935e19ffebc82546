/*
 * Calls for tones: rating, sharing, favorites, lists, download, upload and deletion. Parameters
 * usually start from idParams, and the short calls then go through rate or simpleToneCall, which
 * want both an accepted envelope and a good "status" inside its data. The list calls meet in
 * listTones after searchTerms has vetted the caller's dictionary. Outputs such as newRating, url
 * and list are reset before the request, so a failure doesn't leave an older value in them.
 */
#include "KvWeb.h"

#include "KvWebReply.h"

namespace {

// The cast gives NrVariant one fixed type, also on platforms where uint64_t is unsigned long.
NrVariant idParams(uint64_t id)
{
    NrVariant params;
    params.initAsDictionary();
    params["id"] = NrVariant(static_cast<unsigned long long>(id));
    return params;
}

} // namespace

// Two checks in a row: call fails on transport or a refused envelope, statusCheck on the data's
// own "status". The rest of the data is dropped, so this suits calls that return nothing more.
bool KvWeb::simpleToneCall(const char* method, const char* name, NrVariant& params)
{
    NrVariant data;
    if (!call(method, params, data))
        return false;
    return statusCheck(data, name);
}

// Shared by toneRate and toneUnrate. A null rating leaves the "rating" parameter out, which is how
// unrating is sent; newRating stays -1 unless both checks pass.
bool KvWeb::rate(const char* method, const char* name, uint64_t id, const int32_t* rating, int& newRating)
{
    newRating = -1;
    NrVariant params = idParams(id);
    if (rating)
        params["rating"] = NrVariant(*rating);
    NrVariant data;
    if (!call(method, params, data) || !statusCheck(data, name))
        return false;
    // The const reference picks the const operator[], so a missing "rating" is read without being
    // added to data.
    const NrVariant& constData = data;
    newRating = constData["rating"].toInt32();
    Log(2, "NEW RATING: %d\n", newRating);
    return true;
}

bool KvWeb::toneRate(uint64_t id, int32_t rating, int& newRating)
{
    return rate("patchvault/rate", "toneRate", id, &rating, newRating);
}

bool KvWeb::toneUnrate(uint64_t id, int& newRating)
{
    return rate("patchvault/unrate", "toneUnrate", id, nullptr, newRating);
}

bool KvWeb::toneShare(uint64_t id, NrString& url)
{
    url = "";
    NrVariant params = idParams(id);
    NrVariant data;
    if (!call("patchvault/share", params, data))
        return false;
    if (!statusCheck(data, "toneShare")) {
        url = "";
        return false;
    }
    url = KvWebReply::readString(data, "url");
    Log(2, "NEW SHARE URL: %s\n", url.getChars());
    return true;
}

bool KvWeb::toneUnshare(uint64_t id)
{
    NrVariant params = idParams(id);
    return simpleToneCall("patchvault/unshare", "toneUnshare", params);
}

bool KvWeb::toneFavorite(uint64_t id, uint64_t songId)
{
    NrVariant params = idParams(id);
    params["songs_id"] = NrVariant(static_cast<unsigned long long>(songId));
    return simpleToneCall("patchvault/favorite", "toneFavorite", params);
}

bool KvWeb::toneUnfavorite(uint64_t id, uint64_t songId)
{
    NrVariant params = idParams(id);
    params["songs_id"] = NrVariant(static_cast<unsigned long long>(songId));
    // Same service method as toneFavorite; this extra parameter alone turns the request into a
    // removal.
    params["remove"] = NrVariant("1");
    return simpleToneCall("patchvault/favorite", "toneUnfavorite", params);
}

// Only a dictionary of the caller's takes the list calls' own key.
bool KvWeb::searchTerms(const NrVariant& params, const char* name)
{
    // Runs before the list calls write a key of their own or send anything, so other kinds of
    // value are turned away untouched.
    if (params.getDictionary())
        return true;
    setError(kErrInvalidParameters, "The search terms are not a dictionary");
    LogError(name);
    return false;
}

bool KvWeb::getMyTones(NrVariant& list)
{
    NrVariant params;
    params.initAsDictionary();
    return getMyTones(params, list);
}

bool KvWeb::getMyTones(NrVariant& params, NrVariant& list)
{
    list.initAsArray();
    if (!searchTerms(params, "getMyTones"))
        return false;
    // Written into the caller's own dictionary, where it remains after the call. A dictionary
    // reused for getTones would still carry it.
    params["mytones"] = NrVariant("1");
    return listTones(params, list, false);
}

bool KvWeb::getMyTonesFromRev(int32_t revision, NrVariant& list)
{
    NrVariant params;
    params.initAsDictionary();
    NrString text;
    text.formatString("%d", revision);
    params["revision"] = NrVariant(text);
    return getMyTones(params, list);
}

bool KvWeb::getTones(NrVariant& params, NrVariant& list)
{
    list.initAsArray();
    if (!searchTerms(params, "getTones"))
        return false;
    // Same request as getMyTones but without "mytones"; true lets listTones remember the searched
    // song when nothing was found.
    return listTones(params, list, true);
}

bool KvWeb::listTones(NrVariant& params, NrVariant& list, bool search)
{
    NrVariant data;
    if (!call("patchvault/tones", params, data))
        return false;
    // True only for a "tones" array without elements. If tones came back, or "tones" is no array,
    // lastSearchedSongId keeps its earlier value.
    const bool nothingFound = KvWebReply::readTones(data, list);
    if (search && nothingFound) {
        const NrVariant& constData = data;
        const uint64_t songId = constData["searched_song_id"].toUInt64();
        lastSearchedSongId.store(songId);
        Log(2, "searched song id: %llu\n", static_cast<unsigned long long>(songId));
    }
    return true;
}

bool KvWeb::getToneData(uint64_t id, NrBuffer& data)
{
    NrVariant params = idParams(id);
    // One copy serves both the test and the parameter, so a sign-out on another thread in between
    // can't produce an empty token. Exactly one of token and API key is added.
    const NrString heldToken = currentToken();
    if (heldToken.getByteLength())
        params["token"] = NrVariant(heldToken);
    else
        params["apikey"] = NrVariant(apiKey);
    return download("getToneData", "patchvault/tone", params, true, false, data);
}

bool KvWeb::uploadTone(const NrBuffer& preset, NrVariant& result)
{
    NrVariant params;
    params.initAsDictionary();
    // uploadTone, publishTone and updateTone post to the same method and differ only in
    // parameters: none, "public" as "1", or the "id" of the tone to update.
    return postData("patchvault/tone", params, preset, result);
}

bool KvWeb::publishTone(const NrBuffer& preset, NrVariant& result)
{
    NrVariant params;
    params.initAsDictionary();
    params["public"] = NrVariant("1");
    return postData("patchvault/tone", params, preset, result);
}

bool KvWeb::updateTone(const NrBuffer& preset, uint64_t id, NrVariant& result)
{
    NrVariant params = idParams(id);
    return postData("patchvault/tone", params, preset, result);
}

bool KvWeb::deleteTone(uint64_t id)
{
    NrVariant params = idParams(id);
    return simpleToneCall("patchvault/delete", "deleteTone", params);
}
