/*
 * Finds the parts of a flash archive held in memory and hands out its image, either as a pointer
 * into the archive or as a new array. The public readers build a short-lived ArchiveReader,
 * descend into the form and pass control to the helpers in the unnamed namespace, which return 0
 * or a negative code. Those that take an image without reading the header first need a Header
 * already filled by getArchiveHeader, because its compression word and image size decide how the
 * data is treated. LendSingleImage runs that sequence on the archive a derived engine has stored
 * in data and length.
 */
#include "NrGenericUpdateEngine.h"

#include "NrTrace.h"

#include <cstdio>
#include <zlib.h>

#include "NrDevLibIFFReader.h"
#include "NrMemoryFileStatic.h"

// The names are string literals, so the caller never frees them, and a value outside the four
// cases still gets a printable name.
const char* UpdateEngineStateName(UpdateEngineState state)
{
    switch (state) {
    case kUpdateStarted:
        return "kUpdateStarted";
    case kUpdateCancelled:
        return "kUpdateCancelled";
    case kUpdateFailed:
        return "kUpdateFailed";
    case kUpdateComplete:
        return "kUpdateComplete";
    default:
        return "kUpdateUnknown";
    }
}

namespace {

constexpr int kErrSize = NrDevLibIFFReader::kErrSize;
constexpr int kErrNotFound = NrDevLibIFFReader::kErrNotFound;
constexpr int kErrPastEnd = NrDevLibIFFReader::kErrPastEnd;

// Deflate cannot expand data by more than this factor, so a larger announced
// size is refused before its buffer is allocated.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kInflateSlack = 64;

// Picks the bytes by address instead of shifting the value, so the result is the same on hosts of
// either byte order. Stored bytes 00 00 03 E8 give 0x3E8, which is 1000.
uint32_t fromBigEndian(uint32_t v)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&v);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// Call this once for each header read: on a little-endian host a second call would swap the words
// back. Header files name the words that stay as stored, and code that reads those must do its own
// conversion.
void convertHeader(Header& h)
{
    h.word0 = fromBigEndian(h.word0);
    h.word1 = fromBigEndian(h.word1);
    h.productId = fromBigEndian(h.productId);
    h.compression = fromBigEndian(h.compression);
    h.imageSize = fromBigEndian(h.imageSize);
    h.word9 = fromBigEndian(h.word9);
}

void convertDataInfo(DataInfo& d)
{
    d.type = fromBigEndian(d.type);
    d.version = fromBigEndian(d.version);
    d.offset = fromBigEndian(d.offset);
    d.length = fromBigEndian(d.length);
}

// The archive's bytes as a file and a reader inside its "NrFF" form.
struct ArchiveReader {
    // The length is cut to 32 bits here, so callers have to keep longer archives out, as the MIDI
    // engine's StartUpdate does.
    ArchiveReader(const void* data, unsigned long length)
        : file(data, static_cast<uint32_t>(length)), reader(&file, true)
    {
    }
    // Has to succeed before chunks are looked for, since HEAD, dinf and data lie inside the form.
    int descend() { return reader.CheckDescendChunk(NrDevLibIFFReader::kFORM, NrGenericUpdateEngine::kFormNrFF); }

    // Must stay declared before reader: members are built in this order and reader is given the
    // address of this one. For the same reason a copied ArchiveReader would read through the file
    // of the object it came from.
    NrMemoryFileStatic file;
    NrDevLibIFFReader reader;
};

// Reads the "data" chunk at the current position into a new array. Its size
// is checked against the bytes that remain before anything is allocated.
int readDataChunk(ArchiveReader& a, unsigned char*& image, unsigned int& imageLength)
{
    unsigned long size = 0;
    int err = a.reader.PeekChunk(nullptr, &size, nullptr);
    if (err < 0)
        return err;
    const long long pos = a.file.getPosition();
    const long long total = a.file.getSize();
    // The 8 bytes are the chunk's own identifier and size words. With 1000 bytes in total and the
    // chunk at 100, at most 892 bytes of data are accepted. The first two tests keep the
    // subtraction from going negative before it is compared as unsigned.
    if (pos < 0 || total < pos + 8 || size > static_cast<unsigned long long>(total - pos - 8))
        return kErrPastEnd;
    // An empty chunk still gets a one-byte array, so a null image means that nothing was
    // allocated.
    image = new unsigned char[size ? size : 1];
    imageLength = static_cast<unsigned int>(size);
    // If this read fails the array stays in image, and the caller has to delete it.
    return a.reader.ReadChunk(nullptr, nullptr, image, size);
}

// Exactly header.imageSize bytes inflated from the compressed data into a new array.
int inflateInto(const Header& header, const unsigned char* compressed, unsigned int compressedLength,
                unsigned char*& out)
{
    out = nullptr;
    const uint64_t wanted = header.imageSize;
    // The product is formed in 64 bits and cannot wrap. For 100 compressed bytes the largest size
    // let through is 100 * 1032 + 64 = 103264.
    if (wanted > static_cast<uint64_t>(compressedLength) * kMaxInflateRatio + kInflateSlack)
        return kErrSize;
    out = new unsigned char[wanted ? wanted : 1];
    // uncompress takes the buffer's capacity in this variable and leaves the number of bytes
    // written in it.
    uLongf produced = static_cast<uLongf>(wanted);
    int rc = uncompress(out, &produced, compressed, compressedLength);
    // A stream that ends early returns Z_OK with a smaller count, so both tests are needed to
    // promise exactly imageSize bytes.
    if (rc != Z_OK || produced != wanted) {
        delete[] out;
        out = nullptr;
        return kErrSize;
    }
    return 0;
}

// Replaces the compressed data with exactly header.imageSize inflated bytes.
int inflateImage(const Header& header, unsigned char*& image, unsigned int& imageLength)
{
    unsigned char* out = nullptr;
    int err = inflateInto(header, image, imageLength, out);
    // On failure the compressed array is left in image and still belongs to the caller; it is
    // deleted only once the inflated one exists.
    if (err < 0)
        return err;
    delete[] image;
    image = out;
    imageLength = header.imageSize;
    return 0;
}

// Both image readers take the compression word the same way.
bool knownCompression(const Header& header)
{
    return header.compression == 0 || header.compression == 1;
}

// The "data" chunk at the reader's position, inflated when the header says so.
int readImage(ArchiveReader& a, const Header& header, unsigned char*& image, unsigned int& imageLength)
{
    // Tested before the chunk is read, so an unknown compression word costs no allocation.
    if (!knownCompression(header))
        return kErrSize;
    int err = readDataChunk(a, image, imageLength);
    if (err < 0)
        return err;
    if (header.compression == 1)
        return inflateImage(header, image, imageLength);
    return 0;
}

// The header, the descriptors and the position of the data chunk.
int readFlashDescription(ArchiveReader& a, Header& header, NrArray<DataInfo>& chunks)
{
    // Both outputs are emptied first, so a failure cannot leave results of an earlier archive in
    // them.
    header = Header();
    chunks.clear();
    int err = a.descend();
    if (err < 0)
        return err;
    if ((err = a.reader.ReadChunkOfType(NrGenericUpdateEngine::kChunkHEAD, &header, sizeof(Header))) < 0)
        return err;
    convertHeader(header);

    // Descriptors are read until the reader reports that there is no further one; that code is the
    // normal end, while other negative codes abort. No dinf chunk at all is accepted here, unlike
    // in getChunkHeaders.
    for (;;) {
        DataInfo d;
        err = a.reader.ReadChunkOfType(NrGenericUpdateEngine::kChunkDinf, &d, sizeof(d));
        if (err == kErrNotFound)
            break;
        if (err < 0)
            return err;
        convertDataInfo(d);
        // Running out of memory is thrown, not returned, so callers need a catch besides the test
        // for a negative result.
        if (!chunks.append(d))
            throw kNrExceptionOutOfMemory;
    }

    // An archive without its image data is no archive to flash.
    unsigned int id = 0;
    if ((err = a.reader.PeekChunk(&id, nullptr, nullptr)) < 0)
        return err;
    if (id != NrGenericUpdateEngine::kChunkData)
        return kErrNotFound;
    return 0;
}

// The "data" chunk at the reader's position where it lies in the archive
// (nothing copied), or inflated into a new array (owned) when compressed.
int lendImage(ArchiveReader& a, const void* data, const Header& header, const unsigned char*& image,
              unsigned int& imageLength, unsigned char*& owned)
{
    if (!knownCompression(header))
        return kErrSize;
    unsigned long size = 0;
    int err = a.reader.PeekChunk(nullptr, &size, nullptr);
    if (err < 0)
        return err;
    const long long pos = a.file.getPosition();
    const long long total = a.file.getSize();
    if (pos < 0 || total < pos + 8 || size > static_cast<unsigned long long>(total - pos - 8))
        return kErrPastEnd;
    // Steps over the chunk's identifier and size words to its first data byte. The range check
    // above has to come first, because the pointer is used later without another check.
    image = static_cast<const unsigned char*>(data) + pos + 8;
    imageLength = static_cast<unsigned int>(size);
    if (header.compression != 1)
        return 0;
    // At this point image still points at the compressed bytes in the archive. It is cleared on
    // failure so that they are not taken for a flash image.
    if ((err = inflateInto(header, image, imageLength, owned)) < 0) {
        image = nullptr;
        imageLength = 0;
        return err;
    }
    image = owned;
    imageLength = header.imageSize;
    return 0;
}

} // namespace

int NrGenericUpdateEngine::initialize()
{
    return 0;
}

// The -3 of this and the next methods is the answer of an engine whose derived class does not
// override them.
int NrGenericUpdateEngine::StartUpdate(void*, const void*, unsigned long)
{
    return -3;
}

int NrGenericUpdateEngine::CancelUpdate()
{
    return -3;
}

int NrGenericUpdateEngine::FinishUpdate()
{
    return -3;
}

int NrGenericUpdateEngine::CleanupUpdate()
{
    return -3;
}

int NrGenericUpdateEngine::handleUpdateProcess()
{
    return -3;
}

void NrGenericUpdateEngine::UpdateProgress(float fraction)
{
    if (delegate)
        delegate->firmwareUpdateProgress(fraction);
}

void NrGenericUpdateEngine::setDelegate(UpdateEngineListener* listener)
{
    delegate = listener;
}

// The pointer must have been made from an NrGenericUpdateEngine*, because the cast back from void*
// adjusts nothing. The virtual call then reaches the derived engine's process.
int NrGenericUpdateEngine::UpdateProcess(void* engine)
{
    if (engine == nullptr)
        return -1;
    return static_cast<NrGenericUpdateEngine*>(engine)->handleUpdateProcess();
}

void NrGenericUpdateEngine::ListChunkHeaders(const NrArray<DataInfo>& chunks)
{
    for (unsigned int i = 0; i < chunks.count(); ++i) {
        const DataInfo& d = chunks.get(i);
        std::printf("chunk[%d] : type %d, version 0x%x, offset %d, length %d\n", static_cast<int>(i),
                    static_cast<int>(d.type), d.version, static_cast<int>(d.offset), static_cast<int>(d.length));
    }
}

// When the form cannot be entered, header is not written, so a caller that ignores the result must
// pass in a zeroed one.
int NrGenericUpdateEngine::getArchiveHeader(const void* data, unsigned long length, Header& header)
{
    ArchiveReader a(data, length);
    int err = a.descend();
    if (err < 0)
        return err;
    if ((err = a.reader.ReadChunkOfType(kChunkHEAD, &header, sizeof(Header))) < 0)
        return err;
    convertHeader(header);
    return 0;
}

int NrGenericUpdateEngine::getChunkHeaders(const void* data, unsigned long length, NrArray<DataInfo>& chunks)
{
    chunks.clear();
    ArchiveReader a(data, length);
    int err = a.descend();
    if (err < 0)
        return err;
    // An archive in which no descriptor is found is an error here. If a later descriptor fails to
    // read, those already appended stay in chunks.
    if ((err = a.reader.SeekChunk(kChunkDinf)) < 0)
        return err;
    for (;;) {
        DataInfo d;
        err = a.reader.ReadChunkOfType(kChunkDinf, &d, sizeof(d));
        if (err == kErrNotFound)
            return 0;
        if (err < 0)
            return err;
        convertDataInfo(d);
        if (!chunks.append(d))
            throw kNrExceptionOutOfMemory;
    }
}

// Reads header as input: compression and imageSize must already hold the converted values from
// getArchiveHeader.
int NrGenericUpdateEngine::getArchiveImage(const void* data, unsigned long length, Header& header,
                                           unsigned char*& image, unsigned int& imageLength)
{
    image = nullptr;
    imageLength = 0;
    ArchiveReader a(data, length);
    int err = a.descend();
    if (err < 0)
        return err;
    if ((err = a.reader.SeekChunk(kChunkData)) < 0)
        return err;
    return readImage(a, header, image, imageLength);
}

int NrGenericUpdateEngine::ReadFlashImage(const void* data, unsigned long length, Header& header,
                                          NrArray<DataInfo>& chunks, unsigned char*& image,
                                          unsigned int& imageLength)
{
    image = nullptr;
    imageLength = 0;
    ArchiveReader a(data, length);
    int err = readFlashDescription(a, header, chunks);
    if (err < 0)
        return err;
    return readImage(a, header, image, imageLength);
}

int NrGenericUpdateEngine::LendFlashImage(const void* data, unsigned long length, Header& header,
                                          NrArray<DataInfo>& chunks, const unsigned char*& image,
                                          unsigned int& imageLength, unsigned char*& owned)
{
    image = nullptr;
    imageLength = 0;
    owned = nullptr;
    ArchiveReader a(data, length);
    int err = readFlashDescription(a, header, chunks);
    if (err < 0)
        return err;
    return lendImage(a, data, header, image, imageLength, owned);
}

// Works on the members data and length, so they must be set first, and header must come in zeroed
// because the result of getArchiveHeader is not looked at. The product is compared before the
// descriptors and the image are touched.
int NrGenericUpdateEngine::LendSingleImage(NrArray<DataInfo>& chunks, Header& header, const unsigned char*& image,
                                           unsigned int& imageLength, unsigned char*& owned)
{
    // An archive that cannot be read keeps product identifier 0 and is
    // refused by the comparison.
    getArchiveHeader(data, length, header);
    if (header.productId != productId) {
        _NrTrace("update-- supplied flash archive id 0x%x is not for this product 0x%x\n", header.productId,
                 productId);
        return -1;
    }
    if (getChunkHeaders(data, length, chunks) < 0) {
        _NrTrace("update-- Failed to get the chunk headers\n");
        return -1;
    }
    if (chunks.count() != 1) {
        _NrTrace("update-- incorrect number of flash images (%d) in this archive\n", static_cast<int>(chunks.count()));
        return -1;
    }
    ListChunkHeaders(chunks);
    // Read where it lies in the device's copy of the archive.
    if (LendArchiveImage(data, length, header, image, imageLength, owned) < 0) {
        _NrTrace("update-- failed to get the image\n");
        return -1;
    }
    // owned may be set even on this path, for instance when a compressed image announces 0 bytes,
    // so the caller deletes it after a failure too.
    if (image == nullptr || imageLength == 0) {
        _NrTrace("update-- invalid image\n");
        return -1;
    }
    return 0;
}

// Like getArchiveImage it takes compression and imageSize from a header that is already filled.
int NrGenericUpdateEngine::LendArchiveImage(const void* data, unsigned long length, Header& header,
                                            const unsigned char*& image, unsigned int& imageLength,
                                            unsigned char*& owned)
{
    image = nullptr;
    imageLength = 0;
    owned = nullptr;
    ArchiveReader a(data, length);
    int err = a.descend();
    if (err < 0)
        return err;
    if ((err = a.reader.SeekChunk(kChunkData)) < 0)
        return err;
    return lendImage(a, data, header, image, imageLength, owned);
}

