#pragma once

// Update sessions: learn the device's images, choose what to write (the
// update script), write each image in checksummed chunks, end the session.
// Failures inside a session are thrown (UpdateException, DeviceException,
// UUEResultEx); the calling engine turns them into its failed state.

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "IOStream.h"
#include "ImageArchive.h"
#include "InStream.h"
#include "UUEResult.h"
#include "UpdateDevice.h"

namespace NrUUE {

// Progress sink of a session, called on the update thread.
class IProgress {
public:
    virtual void OnProgress(int done, int total, bool finished) = 0;
    virtual void OnProgressState(int state) = 0;
    virtual void OnProgressMsg(const char* message) = 0;
    virtual void SetTaskInfo(int index, int count) = 0;
    virtual bool IsCancelled() { return false; }

protected:
    ~IProgress() = default;
};

class UpdateEngine {
public:
    // The device may announce any 32-bit count; more images than a
    // dictionary may hold is taken as a broken answer.
    static constexpr unsigned int kMaxDeviceImages = 0xFFFF;
    // Bound on what the host keeps of the device's answers in one session:
    // images, capabilities, properties and image metadata entries together.
    // Each dictionary is capped on its own, but many images of full
    // dictionaries would still hold hundreds of megabytes.
    static constexpr unsigned long kMaxCachedEntries = 0x40000;

    struct UpdateOptions {
        bool force = false;
        bool requestFlag = false;
        bool allowRestricted = false;
        bool allowType7 = false;
        int maxChunkBytes = 512;
    };

    // One archive image as the script lists it; words point into the image.
    struct ImageInfo {
        uint32_t identifier = 0;
        uint32_t version = 0;
        uint32_t extra = 0;
        uint32_t wordSize = 0;
        uint32_t wordCount = 0;
        uint32_t handshake1 = 0;
        uint32_t handshake2 = 0;
        uint32_t flags = 0;
        const ImageArchive::Image* image = nullptr; // not owned
    };

    class Session {
    public:
        explicit Session(IDevQueryInterface* query) : fQuery(query) {}

        static void DoChecksum(unsigned int* results, const void* words, unsigned int wordSize,
                               unsigned int wordCount);
        bool GetDeviceCapability(DevCapID id) const;
        // The cached device image of that index, or null.
        const NrUUE::ImageInfo* deviceImage(unsigned int index) const
        {
            auto it = fImages.find(index);
            return it == fImages.end() ? nullptr : &it->second;
        }
        UUEResult CheckConstraints(UpdateConstraints& constraints);

    private:
        friend class UpdateEngine;

        UUEResult open();
        UUEResult refreshImageCache();
        UUEResult DoUpdate(UpdateEngine::ImageInfo& image, InStream* stream, UpdateOptions& options,
                           IProgress* progress);

        IDevQueryInterface* fQuery;             // not owned
        IDevUpdateInterface_V1* fUpdate = nullptr; // not owned
        ProtocolInfo fInfo;
        std::map<unsigned int, NrUUE::ImageInfo> fImages;
        DevInfo fDevInfo;
        bool fInUpdateMode = false;
        bool fFailed = false;
    };

    UpdateEngine() = default;
    ~UpdateEngine();
    UpdateEngine(const UpdateEngine&) = delete;
    UpdateEngine& operator=(const UpdateEngine&) = delete;

    UUEResult InitSession(IDevQueryInterface* device, UpdateOptions& options);
    UUEResult BuildUpdateScript(std::vector<ImageInfo>& images, std::vector<ImageInfo>& script,
                                UpdateOptions& options);
    UUEResult UpdateImage(ImageInfo& image, InStream* stream, UpdateOptions& options, IProgress* progress);
    UUEResult EndSession();
    void NoteUpdateFailed();

    const Session* session() const { return fSession.get(); }
    bool failed() const { return fFailed; }

private:
    std::unique_ptr<Session> fSession;
    bool fFailed = false;
};

bool ShouldUpdateImage(NrUUE::ImageInfo* device, UpdateEngine::ImageInfo* archive,
                       UpdateEngine::UpdateOptions& options);

// Why an archive image is not written: a fixed text, or null when it is.
const char* SkipReason(const NrUUE::ImageInfo* device, UpdateEngine::ImageInfo& archive,
                       UpdateEngine::UpdateOptions& options);

// Writes an image archive into a device, node by node. An engine object
// belongs to one update: Cancel on it stops that update and no other.
class IOStreamUpdateEngine {
public:
    UUEResult DoUpdates(ImageArchive& archive, IOStream* stream, UpdateEngine::UpdateOptions& options,
                        IProgress* progress);
    // May be called from any thread; seen before the next image.
    void Cancel() { fCancel.store(true); }
    bool IsCancelRequested() const { return fCancel.load(); }

private:
    std::atomic<bool> fCancel{false};
};

} // namespace NrUUE
