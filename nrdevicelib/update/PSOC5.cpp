/*
 * Reads the state of a PSoC 5 and programs it through a bootloader host, and carries I2C transfers
 * in fixed-size port reports. Status() decodes the metadata into a DEVICE_STRUCT, whose mode later
 * tells Update() whether the bootloader already runs. Update() goes through the steps chosen by
 * its flags, and each depends on the ones before: the header line gives the silicon id and
 * checksum kind for the start, and the offset where programRows() begins. The first failure stops
 * the later steps, but the bootload operation is still ended.
 */
#include "PSOC5.h"

#include <cstring>
#include <memory>

#include "CyBtldr.h"
#include "NrMsgPort.h"
#include "NrThreadPool.h"
#include "NrTrace.h"

namespace {

// Gives null when no line end lies before end, which includes an empty range.
const unsigned char* findLF(const unsigned char* from, const unsigned char* end)
{
    return static_cast<const unsigned char*>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
}

} // namespace

PSOC5::PSOC5() : fBootloader(nullptr), fPort(nullptr) {}

PSOC5::~PSOC5() {}

int PSOC5::initialize(CyBtldr* bootloader, IDevicePort* port)
{
    fBootloader = bootloader;
    fPort = port;
    return 0;
}

// Must agree with the number of ended() calls in Update(), or the reported total is wrong. The
// info flag counts 3: the first line, the second line and the parsed header. All four flags give 1
// + 3 + 1 + 1 = 6.
int PSOC5::Flag_Update_Steps(unsigned int flags)
{
    return ((flags & PSOC5_ENTER_BOOT_FLAG) ? 1 : 0) + ((flags & PSOC5_GET_INFO_FLAG) ? 3 : 0)
           + ((flags & PSOC5_START_BOOT_FLAG) ? 1 : 0) + ((flags & PSOC5_PROGRAM_FLAG) ? 1 : 0);
}

// Splits a 16-bit word into fields of 2, 5, 2 and 7 bits. For example 0x4A and 0xC1 make 0x4AC1,
// which gives 1, 5, 1 and 0x41, the letter A.
void PSOC5::Convert_PSOC_Version(unsigned char high, unsigned char low, unsigned char* version)
{
    const unsigned word = static_cast<unsigned>(high) << 8 | low;
    version[0] = static_cast<unsigned char>(word >> 14);
    version[1] = static_cast<unsigned char>((word >> 9) & 0x1F);
    version[2] = static_cast<unsigned char>((word >> 7) & 0x3);
    version[3] = static_cast<unsigned char>(word & 0x7F);
}

// Takes the top 4 bits as a character, the middle 8 bits and the low 4 bits. For example 0x51 and
// 0x23 give '5', 0x12 and 3.
void PSOC5::Convert_PSOC_Product_Info(unsigned char high, unsigned char low, unsigned char* info)
{
    const unsigned word = static_cast<unsigned>(high) << 8 | low;
    info[0] = static_cast<unsigned char>('0' + (word >> 12));
    info[1] = static_cast<unsigned char>((word >> 4) & 0xFF);
    info[2] = static_cast<unsigned char>(word & 0x0F);
}

bool PSOC5::Status(DEVICE_STRUCT* status, bool)
{
    if (fBootloader == nullptr || status == nullptr)
        return false;
    unsigned char m[CyBtldr::kMetadataSize];
    int r = fBootloader->GetMetadata(m);
    // Only this one error leads to a second try; other errors fall through to the check below.
    if (r == (kCyBtldrErrStatus | 4)) {
        // The application does not answer for its metadata: ask the bootloader.
        fBootloader->SetCheckSumType(SUM_CHECKSUM);
        unsigned long version = 0;
        const int start = fBootloader->StartBootloadOperation(0, 0, &version);
        // The ids passed were 0 and 0, not those of a real image, so a device mismatch is accepted
        // here and the metadata is asked for again.
        if (start != kCyBtldrOk && start != kCyBtldrErrDevice)
            return false;
        r = fBootloader->GetMetadata(m);
    }
    if (r != kCyBtldrOk)
        return false;
    // From here on nothing can fail, which is why a failed call leaves the record as it was. The
    // metadata is little-endian, so the higher-numbered byte of each pair is passed as the high
    // one.
    Convert_PSOC_Product_Info(m[21], m[20], status->productInfo);
    status->appChecksum = m[0];
    status->appAddress = static_cast<uint32_t>(m[1]) | static_cast<uint32_t>(m[2]) << 8
                         | static_cast<uint32_t>(m[3]) << 16 | static_cast<uint32_t>(m[4]) << 24;
    status->appLength = static_cast<uint32_t>(m[9]) | static_cast<uint32_t>(m[10]) << 8
                        | static_cast<uint32_t>(m[11]) << 16 | static_cast<uint32_t>(m[12]) << 24;
    Convert_PSOC_Version(m[19], m[18], status->bootloaderVersion);
    Convert_PSOC_Version(m[23], m[22], status->appVersion);
    status->mode = 0;
    if (std::memcmp(m + 24, "PROG", 4) == 0) {
        status->mode = 1;
    } else if (std::memcmp(m + 24, "USB", 3) == 0) {
        // Only three characters are compared, since the fourth byte, m[27], serves as a flag in
        // this case. The custom word is big-endian, unlike the address and length above, and keeps
        // its old value in the other modes.
        status->mode = 2;
        status->customWord = static_cast<uint32_t>(m[28]) << 24 | static_cast<uint32_t>(m[29]) << 16
                             | static_cast<uint32_t>(m[30]) << 8 | m[31];
    }
    // Set outside the branches: in PROG mode m[27] is the letter G, so the flag is 1 there too.
    status->customFlag = m[27] != 0 ? 1 : 0;
    return true;
}

bool PSOC5::I2C_Engine(const unsigned char* bytes, unsigned char* reply, unsigned char writeCount,
                       unsigned char readCount)
{
    if (fPort == nullptr || bytes == nullptr || writeCount == 0 || writeCount > kMaxTunnelWrite
        || readCount > kMaxTunnelRead || (readCount && reply == nullptr))
        return false;
    // The address byte has its own place at index 6, so the count sent leaves it out. A write of 3
    // bytes sends count 2, the address at 6 and the two data bytes at 7 and 8. The rest of the
    // report stays zero.
    unsigned char report[kReportSize] = {0x01, 0x46, 0x00, 0x00, static_cast<unsigned char>(writeCount - 1),
                                         readCount, bytes[0]};
    std::memcpy(report + 7, bytes + 1, writeCount - 1u);
    if (fPort->write(report, sizeof report) != 0)
        return false;
    unsigned char in[kReportSize];
    const int n = fPort->read(in, sizeof in);
    // Four bytes precede the data, so even a transfer that reads nothing needs a reply of 4 bytes.
    // A read of 60 fills the 64-byte report.
    if (n < 0 || n < 4 + readCount)
        return false;
    if (readCount)
        std::memcpy(reply, in + 4, readCount);
    return true;
}

bool PSOC5::transferI2c(const unsigned char* bytes, unsigned char* reply, unsigned char writeCount,
                        unsigned char readCount, bool)
{
    // The flag for framed replies is ignored, because this tunnel has no such form.
    return I2C_Engine(bytes, reply, writeCount, readCount);
}

bool PSOC5::cyacd_ReadLine(const MCU_FILE* file, unsigned int offset, unsigned int* length, char* line)
{
    if (file == nullptr || file->data == nullptr || offset >= file->size)
        return false;
    const unsigned char* start = file->data + offset;
    const unsigned char* lf = findLF(start, file->data + file->size);
    if (lf == nullptr)
        return false;
    const size_t withLF = static_cast<size_t>(lf - start) + 1;
    if (withLF > kMaxLine)
        return false;
    std::memcpy(line, start, withLF);
    size_t n = withLF;
    // Strips every CR and LF at the end. For "AB\r\n" four bytes are copied and the length is 2;
    // an empty line gives 0.
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        --n;
    *length = static_cast<unsigned int>(n);
    return true;
}

// Erases, programs and verifies one row per text line, from rowsStart to the end of the data.
// Update() must have set data and size in the file record. The first bad line or failed command
// ends the work with false.
bool PSOC5::programRows(unsigned int rowsStart, unsigned char step, unsigned char steps,
                        ChipProgressCallback callback, void* context, const MCU_FILE* file)
{
    const unsigned char* data = file->data;
    const unsigned int size = file->size;
    // Counts the line ends ahead of time only to give the progress callback its total.
    unsigned int rows = 0;
    for (unsigned int i = rowsStart; i < size; ++i)
        if (data[i] == '\n')
            ++rows;
    if (fBootloader->EraseRow(3, 255) != kCyBtldrOk)
        return false;
    std::unique_ptr<char[]> line(new char[kMaxLine]);
    // Two hex digits make one byte, so half the line size is enough for a row.
    std::unique_ptr<unsigned char[]> row(new unsigned char[kMaxLine / 2]);
    unsigned int counter = 1;
    unsigned int offset = rowsStart;
    while (offset < size) {
        const unsigned char* lf = findLF(data + offset, data + size);
        if (lf == nullptr) {
            // Bytes after the last line end: an image cut inside a row.
            _NrTrace("PSOC5::Update() the image ends inside a row at offset %u\n", offset);
            return false;
        }
        // Includes the LF. The test for at least 2 bytes must come first, as the CR is looked up
        // at lineBytes - 2, which for a lone LF would lie before the line.
        const unsigned int lineBytes = static_cast<unsigned int>(lf - (data + offset)) + 1;
        // Each line is given to the parser less its CR LF.
        if (lineBytes < 2 || lineBytes > kMaxLine || data[offset + lineBytes - 2] != '\r') {
            _NrTrace("PSOC5::Update() row line at offset %u is not ended by CR LF or is too long\n", offset);
            return false;
        }
        std::memcpy(line.get(), data + offset, lineBytes);
        offset += lineBytes;
        unsigned char arrayId = 0, checksum = 0;
        unsigned short rowNumber = 0, rowSize = 0;
        int r = CyBtldr_ParseRowData(lineBytes - 2, line.get(), &arrayId, &rowNumber, row.get(), kMaxLine / 2,
                                     &rowSize, &checksum);
        if (r == kCyBtldrOk)
            r = fBootloader->EraseRow(arrayId, rowNumber);
        if (r == kCyBtldrOk)
            r = fBootloader->ProgramRow(arrayId, rowNumber, row.get(), rowSize);
        if (r == kCyBtldrOk) {
            // The row checksum is extended by the array id and both bytes of the row number and
            // size, and the cast keeps the low 8 bits. With checksum 0x10, array 1, row 0x0102 and
            // size 0x0120 the sum is 0x235, so 0x35 is expected.
            const unsigned char expected = static_cast<unsigned char>(checksum + arrayId + rowNumber + (rowNumber >> 8)
                                                                      + rowSize + (rowSize >> 8));
            r = fBootloader->VerifyRow(arrayId, rowNumber, expected);
        }
        if (r != kCyBtldrOk) {
            _NrTrace("PSOC5::Update() row %u of array %u failed, result 0x%x\n", rowNumber, arrayId,
                     static_cast<unsigned>(r));
            return false;
        }
        // The callback wants the number of steps already ended, hence step - 1. With 120 rows it
        // is called after rows 50 and 100.
        if (callback && counter % 50 == 0)
            callback(context, static_cast<unsigned char>(step - 1), steps, counter, rows);
        ++counter;
    }
    return true;
}

bool PSOC5::Update(ChipProgressCallback callback, void* context, unsigned int flags, DEVICE_STRUCT* status,
                   MCU_FILE* file, const unsigned char* data, unsigned int size)
{
    _NrTrace("---------- PSOC5_Update()\n");
    if (file == nullptr || fBootloader == nullptr || fPort == nullptr || (size && data == nullptr)) {
        _NrTrace("--------------- PSOC5_Update() has no image or no bootloader\n");
        return false;
    }
    // FillMcuFile() leaves these two cleared; programRows() reads them.
    file->size = size;
    file->data = data;
    const unsigned char steps = static_cast<unsigned char>(Flag_Update_Steps(flags));
    // Without a status record the device is treated as not being in its bootloader.
    const uint8_t mode = status ? status->mode : 0;
    unsigned char step = 0;
    bool ok = true;
    ChipMarkStart();
    // Zero for both done and total tells the callback that step n has ended.
    auto ended = [&](unsigned char n) {
        ChipMarkStep(true, n, steps);
        if (callback)
            callback(context, n, steps, 0, 0);
    };

    if (flags & PSOC5_ENTER_BOOT_FLAG) {
        _NrTrace("--------------- PSOC5_ENTER_BOOT_FLAG, step %d of %d\n", step + 1, steps);
        // In mode 1 the bootloader already runs, so the report and the pause are skipped, but the
        // step is still counted.
        if (mode != 1) {
            unsigned char report[kReportSize] = {0x01, 0x62};
            fPort->write(report, sizeof report);
            unsigned char in[kReportSize];
            fPort->read(in, sizeof in);
            NrThreadPool::sleep(fTiming.enterPauseMs);
            _NrTrace("PSOC5::Update() Skylet-- moving on\n");
        }
        ended(++step);
    }

    unsigned int rowsStart = 0;
    unsigned long siliconId = 0;
    unsigned char siliconRevision = 0, checksumType = 0;
    if (ok && (flags & PSOC5_GET_INFO_FLAG)) {
        _NrTrace("--------------- PSOC5_GET_INFO_FLAG, step %d of %d\n", step + 1, steps);
        const unsigned char* end = data + size;
        const unsigned char* first = size ? findLF(data, end) : nullptr;
        ended(++step);
        if (first == nullptr) {
            ok = false;
        } else {
            const unsigned char* header = data;
            const unsigned char* headerEnd = first;
            // With more than one line, the second is the header and the rows follow it. If the
            // line ends are at offsets 2 and 5, the header starts at 3 and rowsStart is 6. A
            // single line is itself the header and leaves no rows.
            if (first + 1 < end) {
                const unsigned char* second = findLF(first + 1, end);
                ended(++step);
                if (second == nullptr) {
                    ok = false;
                } else {
                    header = first + 1;
                    headerEnd = second;
                    rowsStart = static_cast<unsigned int>(second + 1 - data);
                }
            } else {
                // Ends a step here too, so that both shapes of image use the same count.
                ended(++step);
                rowsStart = size;
            }
            if (ok) {
                // The header line less its CR LF.
                const size_t withLF = static_cast<size_t>(headerEnd - header) + 1;
                // A header line too short or too long never reaches the parser and fails with this
                // value.
                int r = kCyBtldrErrLength;
                if (withLF >= 2 && withLF <= kMaxLine)
                    r = CyBtldr_ParseHeader(withLF - 2, reinterpret_cast<const char*>(header), &siliconId,
                                            &siliconRevision, &checksumType);
                ended(++step);
                if (r != kCyBtldrOk)
                    ok = false;
            }
        }
    }

    if (ok && (flags & PSOC5_START_BOOT_FLAG)) {
        _NrTrace("--------------- PSOC5_START_BOOT_FLAG, step %d of %d\n", step + 1, steps);
        if (mode == 1) {
            // The bootloader already runs; its packets still use the image's kind.
            fBootloader->SetCheckSumType(checksumType ? CRC_CHECKSUM : SUM_CHECKSUM);
            ended(++step);
        } else {
            NrThreadPool::sleep(fTiming.startPauseMs);
            bool started = false;
            // Each failed attempt is followed by a wait, so with the default timing five failures
            // sleep 100 + 5 * 200 = 1100 ms before the step gives up.
            for (unsigned attempt = 0; attempt < fTiming.startAttempts && !started; ++attempt) {
                fBootloader->SetCheckSumType(checksumType ? CRC_CHECKSUM : SUM_CHECKSUM);
                unsigned long version = 0;
                if (fBootloader->StartBootloadOperation(siliconId, siliconRevision, &version) == kCyBtldrOk) {
                    started = true;
                } else {
                    _NrTrace("StartBootloadOperation() FAILED, iteration %d\n", attempt);
                    NrThreadPool::sleep(fTiming.startRetryMs);
                }
            }
            if (started)
                ended(++step);
            else
                ok = false;
        }
    }

    if (ok && (flags & PSOC5_PROGRAM_FLAG)) {
        _NrTrace("--------------- PSOC5_PROGRAM_FLAG, step %d of %d\n", step + 1, steps);
        // Number of the step now beginning; step itself moves on only after the rows are done.
        const unsigned char p = static_cast<unsigned char>(step + 1);
        ok = programRows(rowsStart, p, steps, callback, context, file);
        ended(++step);
    }

    _NrTrace("--------------- PSOC5_Update(), calling CyBtldr_EndBootloadOperation(), step %d of %d\n", step + 1,
             steps);
    // Reached on every path past the argument check, also after a failure; only the done mark
    // depends on success.
    fBootloader->EndBootloadOperation();
    if (ok)
        ChipMarkDone();
    _NrTrace("--------------- PSOC5_Update(), Done\n");
    return ok;
}
