/*
 * Turns the bytes of a reply into a verdict and then into typed values. readEnvelope comes first:
 * it parses the body, checks the result's status and hands out its data, on which the other
 * readers work. They hold no state and look members up through const references, so a missing
 * member is read and not created. leadingInteger and shownText tame what the service sends before
 * it becomes an error code or a message.
 */
#include "KvWebReply.h"

#include "NrJson.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>

namespace KvWebReply {

namespace {

// Missing members and JSON nulls read as the empty pointer value.
bool isMissing(const NrVariant& v)
{
    return v.getType() == kNrVariantPointer && v.getPointer() == nullptr;
}

} // namespace

eVerdict readEnvelope(const NrBuffer& body, NrVariant& data, int& code, NrString& text)
{
    // Done before any return, so an empty, malformed or refused reply leaves an empty dictionary
    // and not the caller's old value.
    data.initAsDictionary();
    if (body.size() == 0)
        return kEmpty;
    NrVariant parsed;
    if (!NrJson::read(body, parsed))
        return kMalformed;
    const NrVariant& constParsed = parsed;
    const NrVariant& result = constParsed["result"];
    // A missing result or status isn't "OK" either, so valid JSON of some other shape ends here as
    // refused.
    if (result["status"].toString() != "OK") {
        code = leadingInteger(result["code"].toString());
        text = shownText(result["string"].toString());
        if (text.getByteLength() == 0 && !result.getDictionary())
            text = "The service's reply holds no result";
        else if (text.getByteLength() == 0 && code != 0)
            text.formatString("The service reported a failure (code %d) without a message", code);
        else if (text.getByteLength() == 0)
            text = "The service reported a failure without a message";
        return kRefused;
    }
    const NrVariant& payload = result["data"];
    if (isMissing(payload)) {
        // Here data stops being a dictionary and becomes an empty variant, unlike in the failing
        // cases.
        data = NrVariant();
        return kAcceptedNoData;
    }
    // payload refers into parsed, which is gone on return, hence the copy.
    data.copy(payload);
    return kAccepted;
}

NrString shownText(const NrString& text)
{
    const char* chars = text.getChars();
    const size_t length = text.getByteLength();
    size_t characters = 0;
    for (size_t i = 0; i < length; ++i) {
        // Every byte but a continuation byte starts a character.
        if ((static_cast<unsigned char>(chars[i]) & 0xC0) == 0x80)
            continue;
        // Reached at the first byte of character 201, so the cut never splits a character. With
        // 200 two-byte characters before it, i is 400 and those 400 bytes are kept. Exactly 200
        // characters pass unchanged.
        if (characters++ == kMaxShownTextChars)
            return NrString(std::string(chars, i).append("\xE2\x80\xA6").c_str());
    }
    return text;
}

int leadingInteger(const NrString& text)
{
    const char* p = text.getChars();
    // The cast matters: isspace is undefined for negative values, which bytes above 0x7F have
    // where char is signed.
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Holding value at 2147483648 keeps the next multiplication far from overflow, however
        // many digits follow. Negated it is exactly INT_MIN; left positive it drops to INT_MAX
        // below.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        value = INT_MAX;
    return static_cast<int>(value);
}

bool statusIsOK(const NrVariant& data)
{
    const NrVariant& constData = data;
    return constData["status"].toString() == "OK";
}

void readReleases(const NrVariant& data, uint32_t midiId, NrVariant& out)
{
    out.initAsArray();
    const NrVariant& constData = data;
    const NrVariant& releases = constData["releases"];
    const NrVariantArray* list = releases.getArray();
    if (!list)
        return;
    for (unsigned i = 0; i < list->count(); ++i) {
        const NrVariant& element = releases[i];
        // The application reads every release as a dictionary.
        if (!element.getDictionary())
            continue;
        NrVariant release;
        // The copy takes the added "product", so the reply's data stays as it was.
        release.copy(element);
        release["product"] = NrVariant(midiId);
        out.append(release);
    }
}

NrString readText(const NrVariant& data, const char* key)
{
    const NrVariant& constData = data;
    return constData[key].toString();
}

NrString readString(const NrVariant& data, const char* key)
{
    const NrVariant& constData = data;
    return constData[key];
}

bool resetRefused(const NrVariant& data)
{
    // A text such as " 1abc" reads as 1 and refuses; "x" or a missing member reads as 0 and
    // doesn't.
    return leadingInteger(readText(data, "reset")) == 1;
}

uint64_t readSongId(const NrVariant& data)
{
    const NrVariant& constData = data;
    // This "data" lies inside the envelope's data, so in the whole reply the id sits two "data"
    // levels deep.
    return constData["data"]["id"].toUInt64();
}

bool readTones(const NrVariant& data, NrVariant& out)
{
    out.initAsArray();
    const NrVariant& constData = data;
    const NrVariant& tones = constData["tones"];
    if (!tones.getArray())
        return false;
    out.copy(tones);
    // False covers both a filled list and no array at all; in the latter case out is empty.
    return out.getCount() == 0;
}

} // namespace KvWebReply
