/*
 * Recognises the two replies by fixed bytes at fixed offsets, then cuts a status reply into four
 * zero-terminated texts: name and version of one image, then of the other. Whether the first name
 * marks a bootloader decides which version is reported as the firmware's. parse() makes the status
 * check itself, so it needs no earlier call.
 */
#include "NrMidiStatusReply.h"

#include <cstring>
#include <string>

#include "NrVersion.h"

namespace {

const unsigned char kManufacturer[3] = {0x00, 0x01, 0x0C};
constexpr unsigned kTextsAt = 10;
constexpr unsigned kBootloaderAt = 12; // in the first name: byte 22 of the reply
constexpr unsigned kVersionPrefix = 10;

} // namespace

bool NrMidiStatusReply::isIdentityReply(const unsigned char* bytes, unsigned count)
{
    // The length test comes first, so bytes 1 to 7 exist when they are read. Byte 2 is not
    // compared.
    return bytes != nullptr && count == 17 && bytes[1] == 0x7E && bytes[3] == 0x06 && bytes[4] == 0x02 &&
           std::memcmp(bytes + 5, kManufacturer, 3) == 0;
}

bool NrMidiStatusReply::isStatusReply(const unsigned char* bytes, unsigned count, unsigned char productByte)
{
    return bytes != nullptr && count >= 12 && std::memcmp(bytes + 1, kManufacturer, 3) == 0 &&
           bytes[4] == productByte && bytes[5] == 0x03 && bytes[8] == 0x06 && bytes[9] == 0x02;
}

bool NrMidiStatusReply::parse(const unsigned char* bytes, unsigned count, unsigned char productByte)
{
    if (!isStatusReply(bytes, count, productByte))
        return false;
    // The texts lie within the bytes received; the closing F7 is none of them.
    unsigned end = count < kMaxReply ? count : kMaxReply;
    if (end > kTextsAt && bytes[end - 1] == 0xF7)
        --end;
    std::string texts[4];
    unsigned at = kTextsAt;
    for (std::string& text : texts) {
        unsigned stop = at;
        while (stop < end && bytes[stop] != 0)
            ++stop;
        if (at < end)
            text.assign(reinterpret_cast<const char*>(bytes + at), stop - at);
        // When a text stops at end instead of at a zero, this moves past end and the remaining
        // texts stay empty.
        at = stop + 1;
    }
    firstName = texts[0].c_str();
    firstVersion = texts[1].c_str();
    secondName = texts[2].c_str();
    secondVersion = texts[3].c_str();
    firstIsBootloader = texts[0].size() > kBootloaderAt && texts[0].compare(kBootloaderAt, std::string::npos,
                                                                            "bootloader") == 0;
    // With the bootloader named first, the firmware is the second image, so its version is
    // texts[3].
    const std::string& version = firstIsBootloader ? texts[3] : texts[1];
    // A text too short for its prefix holds no version.
    firmwareVersionText = version.size() > kVersionPrefix ? MidiStringToNrVersionString(version.c_str() + kVersionPrefix)
                                                          : NrString("Unknown");
    firmwareVersion = firmwareVersionText == "Unknown" ? 0 : NrStringToNrVersionInt(firmwareVersionText);
    return true;
}
