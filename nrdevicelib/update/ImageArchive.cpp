/*
 * Reads and writes the NrIA archive through one routine per level: the archive hands the
 * serializer to its nodes and each node to its images, and the serializer's direction decides
 * whether a field is loaded or stored. The order of the calls is therefore the file format. The
 * version set at the archive level steers what the images move, so it has to be known before the
 * first node. Failures leave as exceptions, and a read that throws midway keeps the nodes
 * completed so far.
 */
#include "ImageArchive.h"

#include "UUEResult.h"

namespace NrUUE {

namespace {
// The smallest encodings of what a count announces, for the check against
// the bytes that remain.
constexpr uint64_t kMinNodeBytes = 3 * 4;
// Seven fixed fields; flags and the map count are left out because versions below 2 do not carry
// them.
constexpr uint64_t kMinImageBytes = 7 * 4;
constexpr uint64_t kMapPairBytes = 2 * 4;
} // namespace

void ISerializable::ReadFromStream(InStream& in)
{
    StreamSerializer serializer(in);
    Serialize(serializer);
}

void ISerializable::WriteToStream(OutStream& out)
{
    StreamSerializer serializer(out);
    Serialize(serializer);
}

void StreamSerializer::Value(uint32_t& value)
{
    if (fWriting) {
        if (fOut->Write(&value, 4, 1) != 1)
            throw Exception("Image archive could not be written");
        return;
    }
    if (fIn->Read(&value, 4, 1) != 1)
        throw Exception("Image archive ends before its data");
}

void StreamSerializer::Count(uint32_t& count, uint64_t minItemBytes)
{
    Value(count);
    // The product is formed in 64 bits so that a huge count cannot wrap past the test. With 100
    // bytes left, 4 images of at least 28 bytes need 112 and are refused before any is allocated.
    if (!fWriting && static_cast<uint64_t>(count) * minItemBytes > fIn->Remaining())
        throw Exception("Image archive announces more entries than it holds");
}

void StreamSerializer::Words(std::vector<unsigned char>& words, uint32_t wordSize, uint32_t wordCount,
                             const unsigned char** lent, bool* lentBigEndian)
{
    if (fWriting) {
        if (wordCount != 0 && fOut->Write(words.data(), wordSize, wordCount) != static_cast<long>(wordCount))
            throw Exception("Image archive could not be written");
        return;
    }
    if (wordSize == 0)
        throw Exception("Image archive holds an image of word size 0");
    uint64_t bytes = static_cast<uint64_t>(wordSize) * wordCount;
    if (bytes > 0xFFFFFFFFull)
        throw Exception("Image archive holds an image too large to address");
    if (bytes > fIn->Remaining())
        throw Exception("Image archive ends before the words of an image");
    // A stream that does not lend returns null without moving on, so the copy below still starts
    // at the first word.
    if (lent && lentBigEndian) {
        *lent = fIn->Lend(wordSize, wordCount, *lentBigEndian);
        if (*lent) {
            words.clear();
            return;
        }
    }
    words.assign(static_cast<size_t>(bytes), 0);
    if (wordCount != 0 && fIn->Read(words.data(), wordSize, wordCount) != static_cast<long>(wordCount))
        throw Exception("Image archive ends before the words of an image");
}

void ImageArchive::Image::Serialize(StreamSerializer& s)
{
    s.Value(identifier);
    s.Value(version);
    s.Value(extra);
    s.Value(wordSize);
    s.Value(wordCount);
    s.Value(handshake1);
    s.Value(handshake2);
    if (s.version() >= 2) {
        s.Value(flags);
        if (s.writing()) {
            uint32_t count = static_cast<uint32_t>(map.size());
            s.Value(count);
            for (auto& pair : map) {
                uint32_t key = pair.first;
                s.Value(key);
                s.Value(pair.second);
            }
        } else {
            uint32_t count = 0;
            s.Count(count, kMapPairBytes);
            map.clear();
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t key = 0, value = 0;
                s.Value(key);
                s.Value(value);
                // A repeated key keeps its last value, so the map can end up smaller than the
                // count.
                map[key] = value;
            }
        }
    } else if (!s.writing()) {
        flags = 0;
        map.clear();
    }
    if (s.writing() && lent && words.empty()) {
        // Written out, lent words become words of their own first.
        std::unique_ptr<InStream> in = OpenWords();
        words.assign(static_cast<size_t>(wordSize) * wordCount, 0);
        if (wordCount != 0 && in->Read(words.data(), wordSize, wordCount) != static_cast<long>(wordCount))
            throw Exception("Image archive could not be written");
    }
    if (!s.writing()) {
        // Cleared first, so that a size check throwing inside Words leaves no pointer into the
        // memory of an earlier read.
        lent = nullptr;
        lentBigEndian = false;
    }
    s.Words(words, wordSize, wordCount, &lent, &lentBigEndian);
}

// The stream borrows its memory: it must not outlive this image's words or, for lent words, the
// archive's memory.
std::unique_ptr<InStream> ImageArchive::Image::OpenWords() const
{
    const uint64_t bytes = static_cast<uint64_t>(wordSize) * wordCount;
    if (lent && lentBigEndian)
        return std::unique_ptr<InStream>(new PlatformMemoryInStream(lent, bytes));
    if (lent)
        return std::unique_ptr<InStream>(new MemoryInStream(lent, bytes));
    return std::unique_ptr<InStream>(new MemoryInStream(words.data(), words.size()));
}

void ImageArchive::Node::Serialize(StreamSerializer& s)
{
    s.Value(valueA);
    s.Value(valueB);
    if (s.writing()) {
        uint32_t count = static_cast<uint32_t>(images.size());
        s.Value(count);
        for (auto& image : images)
            image->Serialize(s);
        return;
    }
    uint32_t count = 0;
    s.Count(count, kMinImageBytes);
    images.clear();
    for (uint32_t i = 0; i < count; ++i) {
        auto image = std::make_unique<Image>();
        image->Serialize(s);
        images.push_back(std::move(image));
    }
}

void ImageArchive::Serialize(StreamSerializer& s)
{
    if (s.writing()) {
        uint32_t magic = kMagic, version = kCurrentVersion;
        s.Value(magic);
        s.Value(version);
        // Has to precede the nodes: a new serializer starts at version 0, at which
        // Image::Serialize would leave out flags and the map.
        s.setVersion(version);
        uint32_t count = static_cast<uint32_t>(nodes.size());
        s.Value(count);
        for (auto& node : nodes)
            node->Serialize(s);
        return;
    }
    uint32_t magic = 0;
    s.Value(magic);
    if (magic != kMagic)
        throw Exception("Invalid file format!");
    uint32_t version = 0;
    s.Value(version);
    if (version >= 3)
        throw Exception("Invalid file format version!");
    s.setVersion(version);
    // Keeps the version that was found. Writing uses kCurrentVersion instead, so an archive read
    // as version 1 goes out as version 2 with flags 0 and empty maps.
    fVersion = version;
    uint32_t count = 0;
    s.Count(count, kMinNodeBytes);
    nodes.clear();
    for (uint32_t i = 0; i < count; ++i) {
        auto node = std::make_unique<Node>();
        node->Serialize(s);
        nodes.push_back(std::move(node));
    }
}

} // namespace NrUUE
