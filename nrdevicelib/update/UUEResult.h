#pragma once

// Results and failures of the device update protocol and its sessions.

#include <cstdint>
#include <exception>
#include <string>

#include "UpdateProtocolTypes.h"

namespace NrUUE {

constexpr int32_t kUUE_Success = 0;
constexpr int32_t kUUE_SuccessUnknownImages = 1;
constexpr int32_t kUUE_Failed = static_cast<int32_t>(0x80000000u);
constexpr int32_t kUUE_NoSession = static_cast<int32_t>(0x80000001u);
constexpr int32_t kUUE_NotSupported = static_cast<int32_t>(0x80000003u);
constexpr int32_t kUUE_DeviceFailed = static_cast<int32_t>(0x80000006u);
constexpr int32_t kUUE_StreamFailed = static_cast<int32_t>(0x80000008u);
constexpr int32_t kUUE_Cancelled = static_cast<int32_t>(0x80000009u);
constexpr int32_t kUUE_NoStreamOps = static_cast<int32_t>(0x8000000Au);

// A fixed text for every code, so that no failure ever carries a null text.
const char* UUEResultText(int32_t code);

struct UUEResult {
    int32_t code = kUUE_Failed;
    const char* message = nullptr; // static text or null

    UUEResult() = default;
    UUEResult(int32_t c, const char* m = nullptr) : code(c), message(m) {}
    bool failed() const { return code < 0; }
    // The message, or the code's own text when there is none.
    const char* text() const { return message ? message : UUEResultText(code); }
};

// Thrown {code, message}; the message is never null.
struct UUEResultEx : UUEResult {
    UUEResultEx(int32_t c, const char* m) : UUEResult(c, m ? m : UUEResultText(c)) {}
    explicit UUEResultEx(const UUEResult& r) : UUEResultEx(r.code, r.message) {}
};

class Exception : public std::exception {
public:
    explicit Exception(const char* message) : fMessage(message ? message : "Update failed") {}
    explicit Exception(std::string message) : fMessage(std::move(message)) {}
    const char* what() const noexcept override { return fMessage.c_str(); }

private:
    std::string fMessage;
};

class UpdateException : public Exception {
public:
    explicit UpdateException(int32_t code, const char* message = nullptr)
        : Exception(message ? message : UUEResultText(code)), fCode(code)
    {
    }
    int32_t code() const { return fCode; }

private:
    int32_t fCode;
};

class DeviceException : public UpdateException {
public:
    explicit DeviceException(DeviceResult result, const char* message = nullptr)
        : UpdateException(kUUE_DeviceFailed, message), fResult(result)
    {
    }
    DeviceResult deviceResult() const { return fResult; }

private:
    DeviceResult fResult;
};

} // namespace NrUUE
