// The reply envelope and every call's reading of its data, on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "KvWebReply.h"

// Feeds the input to readEnvelope and, once accepted, hands the resulting data to the other
// readers. Values are dropped: the run looks for crashes, not results.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    NrBuffer body(bytes, size);
    NrVariant data;
    int code = 0;
    NrString text;
    const KvWebReply::eVerdict verdict = KvWebReply::readEnvelope(body, data, code, text);
    // An accepted reply without data goes on too, so the readers also meet an empty variant.
    if (verdict != KvWebReply::kAccepted && verdict != KvWebReply::kAcceptedNoData)
        return 0;

    NrVariant out;
    KvWebReply::readReleases(data, 0x190100, out);
    KvWebReply::statusIsOK(data);
    for (const char* key : {"token", "ping", "reset", "rating", "url", "magic_cookie", "searched_song_id"}) {
        KvWebReply::readText(data, key);
        KvWebReply::readString(data, key);
    }
    KvWebReply::resetRefused(data);
    KvWebReply::readSongId(data);
    KvWebReply::readTones(data, out);
    const NrVariant& constData = data;
    // The conversions that rate and listTones make directly on the data.
    constData["rating"].toInt32();
    constData["searched_song_id"].toUInt64();
    return 0;
}
