#pragma once

// Readers of the web service's JSON replies, apart from the talking, so that
// each can be tried on arbitrary bytes.

#include "NrBuffer.h"
#include "NrString.h"
#include "NrVariant.h"

#include <cstddef>
#include <cstdint>

namespace KvWebReply {

enum eVerdict {
    kAccepted,       // "status" "OK"; data is the reply's "data"
    kAcceptedNoData, // "status" "OK" but "data" missing or null
    kEmpty,          // no bytes at all
    kMalformed,      // not JSON
    kRefused,        // any other status; code and text from the reply
};

// The decision on one reply body. data becomes an empty dictionary first and
// is the reply's "data" only when accepted; code and text are set when refused.
// A refusal's text is never empty (a reply without a result, or without a
// message, gets a text of its own) and is cut as shownText cuts it.
eVerdict readEnvelope(const NrBuffer& body, NrVariant& data, int& code, NrString& text);

// Longest text of the service shown to a user, in characters.
constexpr size_t kMaxShownTextChars = 200;
// text cut after kMaxShownTextChars UTF-8 characters, an ellipsis marking
// the cut; a shorter text unchanged.
NrString shownText(const NrString& text);

// The decimal integer at the start of text (sign and leading blanks as
// atoi takes them), 0 when there is none; clamped to the 32-bit range.
int leadingInteger(const NrString& text);

// The data's "status" as text is exactly "OK".
bool statusIsOK(const NrVariant& data);

// Copies of the dictionaries of data's "releases", in order, each with
// "product" = midiId; out becomes that array (empty when there is none).
void readReleases(const NrVariant& data, uint32_t midiId, NrVariant& out);

// data's key read as text (numbers in decimal) and as string (strings only).
NrString readText(const NrVariant& data, const char* key);
NrString readString(const NrVariant& data, const char* key);

// The reset reply's "reset" is 1, as atoi reads its text.
bool resetRefused(const NrVariant& data);

// A look-up's song id: data's "data", then its "id", as unsigned 64 bits.
uint64_t readSongId(const NrVariant& data);

// out becomes a copy of data's "tones" when that is an array, else an empty
// array; true when "tones" is an array without elements.
bool readTones(const NrVariant& data, NrVariant& out);

} // namespace KvWebReply
