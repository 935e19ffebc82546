/*
 * Splits the device into a small query interface, asked first for the protocol's widths and
 * version, and a versioned command interface obtained from it. UpdateDevice implements both on one
 * stream, so the widths learned through the first apply to the commands of the second. The engine
 * works through the interfaces alone and can drive another implementation.
 */
#pragma once

// The host's side of the device update protocol: one method per command.
// Transport failures come back as result codes; the device's own verdict in
// the DeviceResult arguments, judged by the caller.

#include <map>
#include <string>

#include "IOStream.h"
#include "UUEResult.h"
#include "UpdateProtocolTypes.h"

namespace NrUUE {

// The virtual destructor lets an implementation be deleted through a pointer to this base.
class IDevUpdateInterface_Base {
public:
    virtual ~IDevUpdateInterface_Base() = default;
};

// The engine calls these in a fixed order: device info, enter, image info, then handshake, begin,
// chunks and end for each image, and exit last.
class IDevUpdateInterface_V1 : public IDevUpdateInterface_Base {
public:
    virtual UUEResult DescribeResult(DeviceResult& result, std::string& text) = 0;
    virtual UUEResult EnterUpdateMode(DeviceResult& result) = 0;
    virtual UUEResult QueryDeviceInfo(DevInfo& info) = 0;
    virtual UUEResult QueryImageInfo(unsigned int& index, ImageInfo& info) = 0;
    // A refusal by the device also comes back as a failed UUEResult, as there is no DeviceResult
    // argument to carry it.
    virtual UUEResult UpdateHandshake(UpdateParameters& params, UpdateConstraints& constraints) = 0;
    virtual UUEResult BeginUpdate(DeviceResult& result) = 0;
    // nextChunkWords is the device's wish for the next chunk. The engine presets it to 0 and takes
    // 0 to mean no wish.
    virtual UUEResult WriteUpdateChunk(UpdateChunk& chunk, DeviceResult& result,
                                       unsigned int& nextChunkWords) = 0;
    virtual UUEResult AbortUpdate(DeviceResult& result) = 0;
    virtual UUEResult EndUpdate(DeviceResult& result) = 0;
    // answer.value has a meaning only when answer.present is set.
    virtual UUEResult ExitUpdateMode(Optional<unsigned int> request, DeviceResult& result,
                                     Optional<unsigned int>& answer) = 0;
    virtual UUEResult Seek(unsigned int position, DeviceResult& result) = 0;
    virtual UUEResult ReadChunk(unsigned int first, unsigned int second, UpdateChunk& chunk) = 0;
};

class IDevQueryInterface {
public:
    virtual ~IDevQueryInterface() = default;
    virtual UUEResult QueryUpdateProtocolInfo(ProtocolInfo& info) = 0;
    // The engine treats a null return as a failure to open the session.
    virtual IDevUpdateInterface_V1* GetUpdateInterface(unsigned int version) = 0;
};

class UpdateDevice : public IDevUpdateInterface_V1, public IDevQueryInterface {
public:
    // Used for commands the last handshake gave no timeout for.
    static constexpr unsigned int kDefaultTimeoutMs = 5000;

    // A null stream is accepted here; commands sent on it return kUUE_NoStreamOps.
    explicit UpdateDevice(IOStream* stream) : fStream(stream) {}
    ~UpdateDevice() override = default;

    UUEResult DescribeResult(DeviceResult& result, std::string& text) override;
    UUEResult EnterUpdateMode(DeviceResult& result) override;
    UUEResult QueryDeviceInfo(DevInfo& info) override;
    UUEResult QueryImageInfo(unsigned int& index, ImageInfo& info) override;
    UUEResult UpdateHandshake(UpdateParameters& params, UpdateConstraints& constraints) override;
    UUEResult BeginUpdate(DeviceResult& result) override;
    UUEResult WriteUpdateChunk(UpdateChunk& chunk, DeviceResult& result,
                               unsigned int& nextChunkWords) override;
    UUEResult AbortUpdate(DeviceResult& result) override;
    UUEResult EndUpdate(DeviceResult& result) override;
    UUEResult ExitUpdateMode(Optional<unsigned int> request, DeviceResult& result,
                             Optional<unsigned int>& answer) override;
    UUEResult Seek(unsigned int position, DeviceResult& result) override;
    UUEResult ReadChunk(unsigned int first, unsigned int second, UpdateChunk& chunk) override;

    UUEResult QueryUpdateProtocolInfo(ProtocolInfo& info) override;
    IDevUpdateInterface_V1* GetUpdateInterface(unsigned int version) override;

    unsigned int GetTimeoutForCmd(UpdateCommand command) const;
    // Refers to the device's own record, so it must not outlive the device, and a later successful
    // query changes it.
    const ProtocolInfo& protocolInfo() const { return fInfo; }

private:
    // Header, arguments, flush, reply; writeArgs and readReply take the
    // encoder and the stream and return a stream result.
    template <typename WriteArgs, typename ReadReply>
    UUEResult exchange(UpdateCommand cmd, WriteArgs writeArgs, ReadReply readReply);

    // Has to outlive this object.
    IOStream* fStream; // not owned
    // Holds only what the device set in a handshake; a missing command means the default.
    std::map<UpdateCommand, unsigned int> fTimeouts;
    // Widths of the last accepted protocol answer, copied into the encoder for each command.
    ProtocolInfo fInfo;
};

} // namespace NrUUE
