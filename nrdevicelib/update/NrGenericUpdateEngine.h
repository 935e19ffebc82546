#pragma once

// Base of the update engines that run on a pool thread, and the readers of
// the flash archive: an IFF "FORM" of type "NrFF" holding a "HEAD" header,
// "dinf" descriptors and one "data" chunk (raw or one zlib stream).

#include <cstdint>

#include "NrArray.h"
#include "UpdateEngineListener.h"

// The 52-byte "HEAD" chunk. Words 0-4 and 9 are converted to host order;
// the others are left as stored.
struct Header {
    uint32_t word0;
    uint32_t word1;
    uint32_t productId;   // word 2: the device family the archive is for
    uint32_t compression; // word 3: 0 raw, 1 one zlib stream
    uint32_t imageSize;   // word 4: bytes after decompression
    uint32_t stored5[4];
    uint32_t word9;
    uint32_t stored10[3];
};
static_assert(sizeof(Header) == 52, "Header is the 52-byte HEAD chunk");

// One "dinf" chunk: where a flash image lies in the image data.
struct DataInfo {
    uint32_t type;
    uint32_t version;
    uint32_t offset;
    uint32_t length;
};
static_assert(sizeof(DataInfo) == 16, "DataInfo is the 16-byte dinf chunk");

class NrGenericUpdateEngine {
public:
    static constexpr unsigned int kFormNrFF = 0x4E724646; // "NrFF"
    static constexpr unsigned int kChunkHEAD = 0x48454144;
    static constexpr unsigned int kChunkDinf = 0x64696E66;
    static constexpr unsigned int kChunkData = 0x64617461;

    explicit NrGenericUpdateEngine(unsigned int productId) : productId(productId) {}
    virtual ~NrGenericUpdateEngine() {}

    virtual int initialize();
    virtual int StartUpdate(void* port, const void* data, unsigned long length);
    virtual int CancelUpdate();
    virtual int FinishUpdate();
    virtual int CleanupUpdate();
    virtual int handleUpdateProcess();
    virtual void UpdateProgress(float fraction);
    virtual void setDelegate(UpdateEngineListener* listener);

    // Readers of an archive in memory; none of them keeps state.
    virtual int getArchiveHeader(const void* data, unsigned long length, Header& header);
    virtual int getChunkHeaders(const void* data, unsigned long length, NrArray<DataInfo>& chunks);
    // image is the caller's (delete[]) whenever it is not null, after failure too.
    virtual int getArchiveImage(const void* data, unsigned long length, Header& header,
                                unsigned char*& image, unsigned int& imageLength);
    virtual int ReadFlashImage(const void* data, unsigned long length, Header& header,
                               NrArray<DataInfo>& chunks, unsigned char*& image, unsigned int& imageLength);
    // The same two without a copy: an uncompressed image points into data
    // (which must outlive its use) and owned stays null; an inflated one is
    // owned (delete[]) and image points to it.
    int LendFlashImage(const void* data, unsigned long length, Header& header, NrArray<DataInfo>& chunks,
                       const unsigned char*& image, unsigned int& imageLength, unsigned char*& owned);
    int LendArchiveImage(const void* data, unsigned long length, Header& header, const unsigned char*& image,
                         unsigned int& imageLength, unsigned char*& owned);

    // The one image of a single-image archive for this engine's product,
    // lent as LendArchiveImage does; -1 (with its trace line) when the archive
    // is for another product, holds other than one image, or cannot be read.
    int LendSingleImage(NrArray<DataInfo>& chunks, Header& header, const unsigned char*& image,
                        unsigned int& imageLength, unsigned char*& owned);

    // Thread entry for NrThreadPool::create with the engine as user data.
    static int UpdateProcess(void* engine);

    // The descriptor listing on standard output, numbered from 0.
    static void ListChunkHeaders(const NrArray<DataInfo>& chunks);

protected:
    UpdateEngineListener* delegate = nullptr; // not owned
    unsigned int productId;
    const void* data = nullptr;               // not owned; kept alive by the caller
    unsigned long length = 0;
    unsigned int threadId = 0;
};
