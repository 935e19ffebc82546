#pragma once

// A byte stream as a plain record with a table of operations, so the update
// protocol runs unchanged over a messaging-stack stream port and over vendor
// control requests. An implementation embeds the record at the start of its
// own object. Only a negative result is a failure; a non-negative read or
// write result is a byte count only for implementations that say so.

struct IOStream;

struct IOStreamOperations {
    int (*read)(IOStream* stream, void* buffer, unsigned int length);
    int (*write)(IOStream* stream, const void* buffer, unsigned int length);
    int (*seek)(IOStream* stream, int offset, int origin);
    int (*flush)(IOStream* stream, bool wait);
};

struct IOStream {
    const IOStreamOperations* ops;
};
