/*
 * Song look-ups and the statistics report. Both look-ups by outside names fill a dictionary and
 * share songLookup, which yields the service's own song id; getSongWithID takes such an id and
 * fetches the record.
 */
#include "KvWeb.h"

#include "KvWebReply.h"

// songId is written only after both the envelope and the data's "status" pass, so callers set it
// to 0 beforehand to make failure visible.
bool KvWeb::songLookup(const char* name, NrVariant& params, unsigned long long& songId)
{
    NrVariant data;
    if (!call("song/songid", params, data) || !statusCheck(data, name))
        return false;
    songId = KvWebReply::readSongId(data);
    return true;
}

bool KvWeb::getSongIDFromiTuneswithArtist(const NrString& artist, const NrString& title, unsigned long long& songId)
{
    songId = 0;
    NrVariant params;
    params.initAsDictionary();
    params["title"] = NrVariant(title);
    params["artist"] = NrVariant(artist);
    params["source"] = NrVariant("itunes");
    return songLookup("getSongIDFromiTuneswithArtist", params, songId);
}

bool KvWeb::getSongIDFromSource(const NrString& source, const NrString& id, unsigned long long& songId)
{
    songId = 0;
    NrVariant params;
    params.initAsDictionary();
    params["source"] = NrVariant(source);
    params["id"] = NrVariant(id);
    return songLookup("getSongIDFromSource", params, songId);
}

bool KvWeb::getSongWithID(uint64_t songId, NrVariant& record)
{
    NrVariant params;
    params.initAsDictionary();
    params["id"] = NrVariant(static_cast<unsigned long long>(songId));
    // record receives the reply's data directly, without a statusCheck on it.
    return call("song/song", params, record);
}

bool KvWeb::reportStat(const NrString& ssid, const NrString& said, const NrString& v)
{
    NrVariant params;
    params.initAsDictionary();
    params["ssid"] = NrVariant(ssid);
    params["said"] = NrVariant(said);
    params["v"] = NrVariant(v);
    NrVariant data;
    // Only acceptance counts; the returned data is dropped.
    return post("stats/log", params, data);
}
