/*
 * Decides which images of an archive a device should get and sends them in checksummed chunks. For
 * each archive node, DoUpdates makes a device, opens a session that caches the device's image
 * list, builds a script of images to write, and passes each to DoUpdate for handshake, begin,
 * chunks and end. Failures travel partly as result codes and partly as exceptions; DoUpdates turns
 * the codes into exceptions so that one handler covers both. A session borrows its device, so it
 * has to be ended, or marked as failed, before that device is destroyed.
 */
#include "UpdateEngine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "UpdateDevice_TypeIO.h"

namespace NrUUE {

namespace {

// Progress is optional throughout; the helpers accept a null pointer.
void message(IProgress* progress, const char* text)
{
    if (progress)
        progress->OnProgressMsg(text);
}

template <typename... Args>
void messagef(IProgress* progress, const char* format, Args... args)
{
    if (!progress)
        return;
    // snprintf cuts longer text to 255 characters and still ends it with a zero.
    char text[256];
    std::snprintf(text, sizeof(text), format, args...);
    progress->OnProgressMsg(text);
}

// Called between commands, so a cancel takes effect once the exchange in progress has finished.
void throwIfCancelled(IProgress* progress)
{
    if (progress && progress->IsCancelled())
        throw UpdateException(kUUE_Cancelled);
}

// A failed command throws its code, a failed device verdict its result.
void judge(const UUEResult& r, DeviceResult device)
{
    // The transport comes first: when the exchange failed, device may still hold its preset value
    // and says nothing.
    if (r.failed())
        throw UpdateException(r.code, r.message);
    if (device < 0)
        throw DeviceException(device);
}

} // namespace

// ---- Session ---------------------------------------------------------------

void UpdateEngine::Session::DoChecksum(unsigned int* results, const void* words,
                                       unsigned int wordSize, unsigned int wordCount)
{
    // sum adds the words, fletcher adds up the running sums, both modulo 2^32. The words 1, 2, 3
    // give sums 1, 3, 6, hence 6 and 10; in the order 3, 2, 1 sum is again 6 but fletcher is 14,
    // so swapped words show.
    uint32_t sum = 0, fletcher = 0;
    // Other word sizes leave both results at 0.
    if (wordSize == 1 || wordSize == 2 || wordSize == 4) {
        const unsigned char* p = static_cast<const unsigned char*>(words);
        for (unsigned int i = 0; i < wordCount; ++i, p += wordSize) {
            uint32_t w = 0;
            if (wordSize == 1) {
                w = *p;
            } else if (wordSize == 2) {
                uint16_t h;
                // Copied rather than read through a cast pointer, because the data need not be
                // aligned for its word size.
                std::memcpy(&h, p, 2);
                w = h;
            } else {
                std::memcpy(&w, p, 4);
            }
            sum += w;
            fletcher += sum;
        }
    }
    results[0] = sum;
    results[1] = fletcher;
}

bool UpdateEngine::Session::GetDeviceCapability(DevCapID id) const
{
    auto it = fDevInfo.capabilities.find(id);
    // A capability the device did not list counts as absent.
    return it != fDevInfo.capabilities.end() && it->second;
}

UUEResult UpdateEngine::Session::CheckConstraints(UpdateConstraints&)
{
    return UUEResult(kUUE_Success);
}

UUEResult UpdateEngine::Session::open()
{
    // Failures up to the choice of interface come back as codes; from the device info on, failed
    // commands and verdicts are thrown. Callers have to expect both.
    if (fQuery == nullptr)
        return UUEResult(kUUE_Failed);
    UUEResult r = fQuery->QueryUpdateProtocolInfo(fInfo);
    // This result gets one second try; other failures are final.
    if (r.code == kUUE_NotSupported)
        r = fQuery->QueryUpdateProtocolInfo(fInfo);
    if (r.failed())
        return r;
    // Versions 0 and 1 are accepted.
    if (fInfo.version >= 2)
        return UUEResult(kUUE_NotSupported);
    fUpdate = fQuery->GetUpdateInterface(fInfo.version);
    if (fUpdate == nullptr)
        return UUEResult(kUUE_Failed);

    fDevInfo = DevInfo();
    r = fUpdate->QueryDeviceInfo(fDevInfo);
    if (r.failed())
        throw UpdateException(r.code, r.message);

    DeviceResult device = kDeviceResultUnset;
    UUEResult entered = fUpdate->EnterUpdateMode(device);
    judge(entered, device);
    // Set only after the device has agreed, since EndSession sends the exit command on the
    // strength of this flag. It comes before the image queries, so a failure there still counts as
    // being in update mode.
    fInUpdateMode = true;
    return refreshImageCache();
}

UUEResult UpdateEngine::Session::refreshImageCache()
{
    fImages.clear();
    // Checked before the loop, so a wild count does not cause a long run of queries.
    if (fDevInfo.imageCount > kMaxDeviceImages)
        throw UpdateException(kUUE_Failed, "Device reports more images than it can hold");
    // A budget across the whole session: the device's own entries, plus one for each image and its
    // metadata. Many small dictionaries are limited this way as well as one large one.
    unsigned long entries = fDevInfo.capabilities.size() + fDevInfo.properties.size();
    for (unsigned int i = 0; i < fDevInfo.imageCount; ++i) {
        NrUUE::ImageInfo info;
        // A copy, because QueryImageInfo takes its index by reference and the loop counter must
        // not depend on what the callee does with it.
        unsigned int index = i;
        UUEResult r = fUpdate->QueryImageInfo(index, info);
        if (r.failed())
            throw UpdateException(r.code, r.message);
        entries += 1 + info.metadata.size();
        // Tested before the image is stored, so the cache does not grow past the limit.
        if (entries > UpdateEngine::kMaxCachedEntries)
            throw UpdateException(kUUE_Failed, "Device reports more image information than the host accepts");
        // The query index becomes the key, and archive images are matched to it by their
        // identifier.
        fImages[i] = std::move(info);
    }
    // A device without images has nothing to update, so the session fails to open.
    return UUEResult(fImages.empty() ? kUUE_Failed : kUUE_Success);
}

UUEResult UpdateEngine::Session::DoUpdate(UpdateEngine::ImageInfo& image, InStream* stream,
                                          UpdateOptions& options, IProgress* progress)
{
    if (progress)
        progress->OnProgress(0, 1, true);
    message(progress, "Preparing update");

    // The archive's identifier has to be one of the indexes the device was queried with.
    auto cached = fImages.find(image.identifier);
    if (cached == fImages.end())
        throw UpdateException(kUUE_Failed, "Invalid image ID in update archive");
    const NrUUE::ImageInfo& device = cached->second;
    // Both sides count in words, so with different word sizes the same count would stand for
    // different amounts of data.
    if (image.wordSize != device.wordSize)
        throw UpdateException(kUUE_Failed, "Image word size mismatch");
    // Chunk sizes are counted in words; a word of no bytes has no chunks.
    if (image.wordSize == 0)
        throw UpdateException(kUUE_Failed, "Image word size not supported");

    UpdateParameters params;
    params.imageId = image.identifier;
    // The option can only add bit 0; flags from the archive are kept.
    params.flags = image.flags | (options.requestFlag ? 1u : 0u);
    params.wordCount = image.wordCount;
    params.handshake1 = image.handshake1;
    params.handshake2 = image.handshake2;
    params.elements.elementSize = 1;

    message(progress, "Negotiating update");
    throwIfCancelled(progress);
    UpdateConstraints constraints;
    // Comes before BeginUpdate because it yields the chunk limit used below and, in UpdateDevice,
    // the timeouts for the commands that follow.
    UUEResult r = fUpdate->UpdateHandshake(params, constraints);
    if (r.failed())
        throw UpdateException(r.code, r.message);

    message(progress, "Starting update");
    throwIfCancelled(progress);
    DeviceResult begun = kDeviceResultUnset;
    UUEResult began = fUpdate->BeginUpdate(begun);
    judge(began, begun);

    const unsigned int wordSize = image.wordSize;
    // The option is in bytes and is rounded down to whole words: 4096 bytes at a word size of 4
    // are 1024 words.
    const unsigned int optionWords =
        options.maxChunkBytes > 0 ? static_cast<unsigned int>(options.maxChunkBytes) / wordSize : 0;
    messagef(progress, "constraints.maxChunkSize %d, %d\n", static_cast<int>(constraints.maxChunkSize),
             static_cast<int>(optionWords));
    // A chunk's words travel as one element buffer, which carries at most
    // kMaxElemCount elements: a larger chunk would lose its tail on the wire.
    const unsigned int chunkWords =
        std::min({optionWords, constraints.maxChunkSize, UpdateDevice_TypeIO::kMaxElemCount});
    // One buffer serves all chunks. A chunk only points into it, so its words must be sent before
    // the next read overwrites them.
    std::vector<unsigned char> buffer(static_cast<size_t>(chunkWords) * wordSize, 0);

    messagef(progress, "Sending update, %d words\n", static_cast<int>(image.wordCount));
    if (progress)
        progress->OnProgress(0, static_cast<int>(image.wordCount), false);

    // remaining and done move by the words sent, index by one per chunk. With 1000 words and a
    // chunk size of 400, the chunks hold 400, 400 and 200 words under the indexes 0, 1 and 2.
    unsigned int remaining = image.wordCount, done = 0, index = 0, wish = 0;
    while (remaining != 0) {
        // The device's wish applies to one chunk and can only make it smaller: a wish of 100 gives
        // 100 words, while one of 5000 is cut to chunkWords.
        unsigned int n = wish != 0 ? wish : chunkWords;
        n = std::min({n, remaining, chunkWords});
        long got = stream->Read(buffer.data(), wordSize, n);
        if (got <= 0)
            throw UpdateException(kUUE_Failed, "Stream read failed (error)");
        // A short read ends the update instead of sending a smaller chunk, since the archive
        // promised this many words.
        if (static_cast<unsigned long>(got) < n)
            throw UpdateException(kUUE_Failed, "Stream read failed (count mismatch)");
        const unsigned int c = static_cast<unsigned int>(got);

        unsigned int sums[2];
        // Computed over the words read for this chunk alone, so each chunk can be checked by
        // itself.
        DoChecksum(sums, buffer.data(), wordSize, c);
        UpdateChunk chunk;
        chunk.header.index = index;
        chunk.header.wordCount = c;
        chunk.header.sum = sums[0];
        chunk.header.fletcher = sums[1];
        chunk.words.data = buffer.data();
        chunk.words.elementSize = wordSize;
        chunk.words.count = c;
        // Cleared so that a wish from the previous reply does not carry over.
        wish = 0;
        DeviceResult written = kDeviceResultUnset;
        UUEResult w = fUpdate->WriteUpdateChunk(chunk, written, wish);

        // Progress counts the chunk as soon as the exchange returns, before the device's verdict
        // on it is looked at.
        done += c;
        if (progress)
            progress->OnProgress(static_cast<int>(done), static_cast<int>(image.wordCount), false);
        // Comes before the verdict, so a cancel is reported as such even when the same chunk also
        // failed.
        throwIfCancelled(progress);
        judge(w, written);
        ++index;
        remaining -= c;
    }

    messagef(progress, "Sending update, %d words\n", static_cast<int>(image.wordCount));
    if (progress)
        progress->OnProgress(0, 1, true);
    message(progress, "Ending update");
    DeviceResult ended = kDeviceResultUnset;
    // An image of no words skips the loop and gets here directly after BeginUpdate.
    UUEResult end = fUpdate->EndUpdate(ended);
    judge(end, ended);
    return UUEResult(kUUE_Success);
}

// ---- UpdateEngine ----------------------------------------------------------

UpdateEngine::~UpdateEngine()
{
    // Ending the session may send a command, so the device has to be alive here unless the failure
    // was noted.
    if (fSession)
        EndSession();
}

UUEResult UpdateEngine::InitSession(IDevQueryInterface* device, UpdateOptions&)
{
    // The earlier session talks to its own device one last time, so that device must still exist
    // at this point.
    if (fSession)
        EndSession();
    fSession = std::make_unique<Session>(device);
    // The session is kept even if opening fails; a later EndSession or the destructor removes it.
    return fSession->open();
}

UUEResult UpdateEngine::BuildUpdateScript(std::vector<ImageInfo>& images, std::vector<ImageInfo>& script,
                                          UpdateOptions& options)
{
    if (!fSession)
        return UUEResult(kUUE_NoSession);
    script.clear();
    // Images the device demands go first, whatever their versions.
    for (const auto& entry : fSession->fImages) {
        // These images skip ShouldUpdateImage, so neither version nor restriction holds them back.
        if (entry.second.status != 4 && entry.second.status != 5)
            continue;
        auto it = std::find_if(images.begin(), images.end(),
                               [&](const ImageInfo& i) { return i.identifier == entry.first; });
        if (it != images.end()) {
            script.push_back(*it);
            // Taken out of the caller's list so that the second loop does not add the same image
            // again. The caller gets images back without these entries.
            images.erase(it);
        }
    }
    bool unknown = false;
    for (ImageInfo& image : images) {
        auto cached = fSession->fImages.find(image.identifier);
        if (cached == fSession->fImages.end()) {
            // An image the device lacks is passed over, not treated as an error; the result code
            // tells the caller about it.
            unknown = true;
            continue;
        }
        if (ShouldUpdateImage(&cached->second, &image, options))
            script.push_back(image);
    }
    return UUEResult(unknown ? kUUE_SuccessUnknownImages : kUUE_Success);
}

UUEResult UpdateEngine::UpdateImage(ImageInfo& image, InStream* stream, UpdateOptions& options,
                                    IProgress* progress)
{
    if (!fSession)
        return UUEResult(kUUE_NoSession);
    // Most failures inside leave as exceptions, not through the returned result.
    return fSession->DoUpdate(image, stream, options, progress);
}

UUEResult UpdateEngine::EndSession()
{
    if (!fSession)
        return UUEResult(kUUE_Failed);
    UUEResult r(kUUE_Success);
    if (fSession->fInUpdateMode) {
        // Cleared before the command, so the exit is tried once whatever comes of it.
        fSession->fInUpdateMode = false;
        // After a noted failure the device object may be gone, so it is not called.
        if (!fSession->fFailed && fSession->fUpdate) {
            Optional<unsigned int> request;
            request.present = true;
            request.value = 0;
            Optional<unsigned int> answer;
            DeviceResult device = kDeviceResultUnset;
            r = fSession->fUpdate->ExitUpdateMode(request, device, answer);
        }
    }
    // The session goes even if the exit command failed; a second call then returns kUUE_Failed.
    fSession.reset();
    return r;
}

void UpdateEngine::NoteUpdateFailed()
{
    // Call this before destroying the device of an open session: it keeps EndSession, and so the
    // destructor, from calling through the borrowed pointer.
    fFailed = true;
    if (fSession)
        fSession->fFailed = true;
}

// Runs the same tests in the same order as ShouldUpdateImage, so the reason matches the decision;
// a change to one has to be made in both. Null means the image would be written. Unlike
// ShouldUpdateImage, it accepts a null device.
const char* SkipReason(const NrUUE::ImageInfo* device, UpdateEngine::ImageInfo& archive,
                       UpdateEngine::UpdateOptions& options)
{
    if (device == nullptr)
        return "No image written: the device has no image of the archive's identifiers";
    if (device->status == 3)
        return "No image written: the device's image is in status 3";
    if (device->type == 7)
        return options.allowType7 ? nullptr : "No image written: the device's image is of type 7";
    if (archive.version < device->version && !options.force)
        return "No image written: the archive's image is older than the device's";
    if (device->restricted && !options.allowRestricted)
        return "No image written: the device's image is restricted";
    return nullptr;
}

// Both pointers must be valid; BuildUpdateScript sorts out unknown images before it calls this.
bool ShouldUpdateImage(NrUUE::ImageInfo* device, UpdateEngine::ImageInfo* archive,
                       UpdateEngine::UpdateOptions& options)
{
    if (device->status == 3)
        return false;
    // For this type the option alone decides; version, force and restriction are not looked at.
    if (device->type == 7)
        return options.allowType7;
    // An equal version qualifies, so the same image can be written again. Version 5 over version 7
    // needs force.
    bool qualifies = archive->version >= device->version || options.force;
    // force overrides the version but not the restriction, which has its own option.
    if (qualifies && device->restricted && !options.allowRestricted)
        return false;
    return qualifies;
}

// ---- IOStreamUpdateEngine --------------------------------------------------

UUEResult IOStreamUpdateEngine::DoUpdates(ImageArchive& archive, IOStream* stream,
                                          UpdateEngine::UpdateOptions& options, IProgress* progress)
{
    // The starting value is also the answer for an archive without nodes.
    UUEResult result(kUUE_Failed);
    // Outlives the devices made in the loop, which is why each pass has to end its session or note
    // the failure before its device goes.
    UpdateEngine engine;
    bool unknownImages = false;

    for (auto& node : archive.nodes) {
        // Owned here only, so a failure path can never delete it twice.
        auto device = std::make_unique<UpdateDevice>(stream);
        try {
            UUEResult r = engine.InitSession(device.get(), options);
            // Codes become exceptions here so that every failure passes through the handler below.
            if (r.failed())
                throw UUEResultEx(r);

            std::vector<UpdateEngine::ImageInfo> images;
            for (const auto& image : node->images) {
                UpdateEngine::ImageInfo info;
                info.identifier = image->identifier;
                info.version = image->version;
                info.extra = image->extra;
                info.wordSize = image->wordSize;
                info.wordCount = image->wordCount;
                info.handshake1 = image->handshake1;
                info.handshake2 = image->handshake2;
                info.flags = image->flags;
                // Borrowed from the archive, which has to stay unchanged until the script has been
                // worked off.
                info.image = image.get();
                images.push_back(info);
            }
            std::vector<UpdateEngine::ImageInfo> script;
            r = engine.BuildUpdateScript(images, script, options);
            if (r.failed())
                throw UUEResultEx(r);
            if (r.code == kUUE_SuccessUnknownImages)
                unknownImages = true;

            // A session that would write nothing is not an update: end it
            // cleanly, so the device stays usable, and say why.
            if (script.empty()) {
                // Stands when the loop below finds no reason, as with a node that holds no images.
                const char* why = "No image written: the archive's node holds no image";
                for (auto& image : images) {
                    const NrUUE::ImageInfo* known = engine.session()->deviceImage(image.identifier);
                    if (const char* reason = SkipReason(known, image, options)) {
                        why = reason;
                        if (known)
                            break; // a known image's reason says more than an unknown one
                    }
                }
                // The exit command needs the device, so the session ends before the device is
                // reset. The handler below then finds no session and an empty pointer, and both of
                // its steps are harmless.
                engine.EndSession();
                device.reset();
                throw UpdateException(kUUE_Failed, why);
            }

            const int n = static_cast<int>(script.size());
            for (int j = 0; j < n; ++j) {
                // Looked at between images; within an image, cancelling goes through the progress
                // object.
                if (fCancel.load())
                    throw UUEResultEx(kUUE_Cancelled, "Update cancelled");
                if (progress)
                    progress->SetTaskInfo(j, n);
                // Lent words are turned into host order chunk by chunk.
                std::unique_ptr<InStream> in = script[j].image->OpenWords();
                r = engine.UpdateImage(script[j], in.get(), options, progress);
                if (r.failed())
                    throw UUEResultEx(r);
            }

            // Each node overwrites the result, but any failure leaves the loop by exception, so a
            // later success cannot hide an earlier failure.
            result = engine.EndSession();
            device.reset();
            if (result.failed())
                throw UUEResultEx(result);
        } catch (...) {
            // Has to come before the reset: engine is destroyed after the device, and only this
            // mark stops its destructor from using it. No exit command is sent on this path, and
            // the remaining nodes are not tried.
            engine.NoteUpdateFailed();
            device.reset();
            throw;
        }
    }
    // Remembered across nodes, since a later node without unknown images would otherwise wipe out
    // the notice.
    if (!result.failed() && unknownImages && !archive.nodes.empty())
        result = UUEResult(kUUE_SuccessUnknownImages);
    return result;
}

} // namespace NrUUE
