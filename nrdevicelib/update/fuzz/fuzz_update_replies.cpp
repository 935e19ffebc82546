// The update protocol's replies: every command, then a whole session, read
// from a device side that answers with the fuzzer's bytes. The first byte
// chooses how the stream behaves: results counted or 0 (as the control
// stream), and at the end of the bytes a failure or a short read (as a
// stream port whose peer has ended).
#include <cstddef>
#include <cstdint>

#include "ImageArchive.h"
#include "UpdateDevice.h"
#include "UpdateEngine.h"
#include "UpdateTestSupport.h"

namespace {

void everyCommand(uint8_t flags, const Bytes& reply)
{
    ScriptedStream s(reply, (flags & 1) != 0);
    if (flags & 2)
        s.endShort();
    NrUUE::UpdateDevice dev(s.stream());
    NrUUE::ProtocolInfo info;
    dev.QueryUpdateProtocolInfo(info);
    NrUUE::DeviceResult result = NrUUE::kDeviceResultUnset;
    dev.EnterUpdateMode(result);
    NrUUE::DevInfo devInfo;
    dev.QueryDeviceInfo(devInfo);
    unsigned int index = 0;
    NrUUE::ImageInfo image;
    dev.QueryImageInfo(index, image);
    NrUUE::UpdateParameters params;
    params.elements.elementSize = 1;
    NrUUE::UpdateConstraints constraints;
    dev.UpdateHandshake(params, constraints);
    dev.BeginUpdate(result);
    const unsigned char words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    NrUUE::UpdateChunk chunk;
    chunk.header.wordCount = 4;
    chunk.words.data = words;
    chunk.words.elementSize = 2;
    unsigned int wish = 0;
    dev.WriteUpdateChunk(chunk, result, wish);
    dev.AbortUpdate(result);
    dev.EndUpdate(result);
    NrUUE::Optional<unsigned int> request, answer;
    request.present = true;
    dev.ExitUpdateMode(request, result, answer);
    dev.Seek(0, result);
    NrUUE::UpdateChunk read;
    dev.ReadChunk(0, 4, read);
}

void wholeSession(uint8_t flags, const Bytes& reply)
{
    static const Bytes archiveBytes = [] {
        IaImage a;
        a.identifier = 0;
        a.wordSize = 2;
        a.words = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        IaImage b;
        b.identifier = 1;
        b.wordSize = 4;
        b.version = 7;
        b.words = {10, 20, 30};
        IaNode node;
        node.images = {a, b};
        return buildImageArchive({node});
    }();
    NrUUE::ImageArchive archive;
    NrUUE::PlatformMemoryInStream in(archiveBytes.data(), archiveBytes.size());
    archive.ReadFromStream(in);
    ScriptedStream s(reply, (flags & 1) != 0);
    if (flags & 2)
        s.endShort();
    NrUUE::IOStreamUpdateEngine engine;
    NrUUE::UpdateEngine::UpdateOptions options;
    options.force = (flags & 4) != 0;
    options.allowRestricted = (flags & 8) != 0;
    options.allowType7 = (flags & 16) != 0;
    options.maxChunkBytes = (flags & 32) ? 512 : 6;
    try {
        engine.DoUpdates(archive, s.stream(), options, nullptr);
    } catch (const NrUUE::UUEResultEx&) {
    } catch (const NrUUE::Exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const Bytes reply(data + 1, data + size);
    everyCommand(data[0], reply);
    wholeSession(data[0], reply);
    return 0;
}
