#pragma once

// Failures thrown by value by the containers and the buffer.
enum eNrException {
    kNrExceptionOutOfMemory = 1,
    kNrExceptionIndexOutOfRange = 2,
};
