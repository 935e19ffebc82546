#pragma once

// The image archive "NrIA": nodes of flash images for the devices that speak
// the update protocol. Every field is a 32-bit element of the stream, which
// converts it to host order.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "InStream.h"

namespace NrUUE {

class StreamSerializer;

class IReadable {
public:
    virtual ~IReadable() = default;
    virtual void ReadFromStream(InStream& in) = 0;
};

class IWriteable {
public:
    virtual ~IWriteable() = default;
    virtual void WriteToStream(OutStream& out) = 0;
};

class ISerializable : public IReadable, public IWriteable {
public:
    void ReadFromStream(InStream& in) override;
    void WriteToStream(OutStream& out) override;
    virtual void Serialize(StreamSerializer& serializer) = 0;
};

// Moves one field at a time; failures are thrown as NrUUE::Exception.
class StreamSerializer {
public:
    explicit StreamSerializer(InStream& in) : fIn(&in) {}
    explicit StreamSerializer(OutStream& out) : fWriting(true), fOut(&out) {}

    bool writing() const { return fWriting; }
    unsigned int version() const { return fVersion; }
    void setVersion(unsigned int version) { fVersion = version; }

    void Value(uint32_t& value);
    // Reading: a count of items that take at least minItemBytes each must fit
    // in what remains of the data.
    void Count(uint32_t& count, uint64_t minItemBytes);
    // Reading from a lending stream leaves words empty and points lent at
    // the words where they lie instead.
    void Words(std::vector<unsigned char>& words, uint32_t wordSize, uint32_t wordCount,
               const unsigned char** lent = nullptr, bool* lentBigEndian = nullptr);

private:
    unsigned int fVersion = 0;
    bool fWriting = false;
    InStream* fIn = nullptr;
    OutStream* fOut = nullptr;
};

class ImageArchive : public ISerializable {
public:
    static constexpr uint32_t kMagic = 0x4E724941; // "NrIA"
    static constexpr uint32_t kCurrentVersion = 2;

    class Image : public ISerializable {
    public:
        void Serialize(StreamSerializer& serializer) override;

        uint32_t identifier = 0;
        uint32_t version = 0;
        uint32_t extra = 0;
        uint32_t wordSize = 0;
        uint32_t wordCount = 0;
        uint32_t handshake1 = 0;
        uint32_t handshake2 = 0;
        uint32_t flags = 0;
        std::map<uint32_t, uint32_t> map;
        std::vector<unsigned char> words; // wordSize * wordCount bytes, host order
        // Or, read from a lending stream: the words in the archive's memory,
        // big-endian when lentBigEndian, and words stays empty.
        const unsigned char* lent = nullptr;
        bool lentBigEndian = false;

        // The words as a stream of host-order elements, wherever they are.
        std::unique_ptr<InStream> OpenWords() const;
    };

    class Node : public ISerializable {
    public:
        void Serialize(StreamSerializer& serializer) override;

        uint32_t valueA = 0;
        uint32_t valueB = 0;
        std::vector<std::unique_ptr<Image>> images;
    };

    ImageArchive() = default;
    ImageArchive(ImageArchive&&) = default;
    ImageArchive& operator=(ImageArchive&&) = default;
    ~ImageArchive() override = default;

    void Serialize(StreamSerializer& serializer) override;

    unsigned int version() const { return fVersion; }
    std::vector<std::unique_ptr<Node>> nodes;

private:
    unsigned int fVersion = kCurrentVersion;
};

} // namespace NrUUE
