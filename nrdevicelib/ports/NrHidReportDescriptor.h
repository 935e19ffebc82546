#pragma once

// The report sizes a HID report descriptor declares.

#include <cstddef>
#include <cstdint>

struct NrHidReportSizes {
    unsigned maxInput = 0;  // bytes of the largest input report, without its number
    unsigned maxOutput = 0; // likewise for output reports
    bool numbered = false;  // reports carry a report number
};

// False for a descriptor that is cut inside an item or declares a report
// larger than kNrHidMaxReportBytes.
constexpr unsigned kNrHidMaxReportBytes = 4096;
bool NrParseHidReportDescriptor(const uint8_t* bytes, size_t length, NrHidReportSizes& sizes);
