// The MIDI endpoint names on arbitrary client and port names (split at the
// first zero byte): the Linux layer's own-name rule, then the port's name
// rule. The name never outgrows its two cut parts and a colon.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "NrSystemMidiMsgPort.h"
#include "linux/NrMidiService_Linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const void* zero = std::memchr(bytes, 0, size);
    const size_t split = zero ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : size;
    const std::string client(bytes, split);
    std::string port = split < size ? std::string(bytes + split + 1, size - split - 1) : std::string();
    port = port.substr(0, port.find('\0'));
    const NrString own = NrMidiAlsaPortOwnName(client.c_str(), port.c_str());
    if (own.getByteLength() != 0 && std::strcmp(own.getChars(), port.c_str()) != 0)
        __builtin_trap();
    const NrString name = NrMidiEndpointName(client.c_str(), own);
    if (name.getByteLength() > 126 + 1 + 126)
        __builtin_trap();
    return 0;
}
