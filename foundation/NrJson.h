#pragma once

// JSON text in an NrBuffer to and from variants. Objects become dictionaries
// with string keys, arrays arrays; integers are signed 64-bit, or unsigned
// 64-bit above that range; numbers with a fraction or exponent 32-bit
// floats; null is dropped from arrays and objects.

#include "NrBuffer.h"
#include "NrString.h"
#include "NrVariant.h"

class NrJson {
public:
    // Arrays and objects nested deeper than this are refused, so that no
    // text can exhaust the stack of a reader or writer.
    static constexpr unsigned kMaxDepth = 256;

    // Parses the used bytes of json, whose top level must be an object or an
    // array, into result. On failure result is an empty dictionary, the
    // result false and error (when given) the reason.
    static bool read(const NrBuffer& json, NrVariant& result, NrString* error = nullptr);

    // Replaces the content of json with the indented JSON text of value, an
    // array or dictionary variant. Members whose value has no JSON form
    // (empty values, buffers) are left out. False when value is of another
    // kind, holds a non-null pointer or a non-finite float, is nested
    // deeper than kMaxDepth, or json cannot take the text.
    static bool write(const NrVariant& value, NrBuffer& json);
};
