#pragma once

// Values and records of the device update protocol. On the wire every number
// is little-endian in one of the widths the device chose (see ProtocolInfo).

#include <cstdint>
#include <map>

namespace NrUUE {

enum UpdateCommand : unsigned int {
    kQueryUpdateProtocolInfo = 1,
    kEnterUpdateMode = 2,
    kQueryDeviceInfo = 3,
    kQueryImageInfo = 4,
    kUpdateHandshake = 5,
    kBeginUpdate = 6,
    kWriteUpdateChunk = 7,
    kAbortUpdate = 8,
    kEndUpdate = 9,
    kExitUpdateMode = 10,
    kSeek = 11,
    kReadChunk = 12,
};

// Enumerations whose values the device defines; all travel in the value width.
using ImageStatus = unsigned int;
using ImageType = unsigned int;
using DevCapID = unsigned int;
using DevPropID = unsigned int;
using ImgMetaID = unsigned int;
using UpdateParamID = unsigned int;
using ConstraintID = unsigned int;

// The device's verdict on a command: four bytes whatever the widths,
// negative when the device failed it.
using DeviceResult = int32_t;
// What a DeviceResult holds until the device's answer is read: a reply that
// never arrives must not read as success.
constexpr DeviceResult kDeviceResultUnset = -1;

// Version and widths, one byte each on the wire. Until the device has
// answered, the host speaks with width A 1, size width 4 and value width 1.
struct ProtocolInfo {
    unsigned int version = 0;
    unsigned int widthA = 1;
    unsigned int sizeWidth = 4;
    unsigned int valueWidth = 1;
};

// A typed value: type in the value width, value in the size width.
struct Any {
    unsigned int type = 0;
    unsigned int value = 0;
};

template <typename T>
struct Optional {
    bool present = false;
    T value = T();
};

// Written in ascending key order, which std::map gives.
template <typename K, typename T>
using Dict = std::map<K, T>;

// Borrowed elements: the count travels in the size width, the elements as raw
// bytes. Reading takes only the count.
struct ElemBuffer {
    const void* data = nullptr;
    unsigned int elementSize = 1;
    unsigned int count = 0;
};

struct DevInfo {
    unsigned int imageCount = 0;
    Dict<DevCapID, bool> capabilities;
    Dict<DevPropID, Any> properties;
};

struct ImageInfo {
    ImageStatus status = 0;
    unsigned int version = 0;
    ImageType type = 0;
    unsigned int wordSize = 0;
    bool first = false;
    bool restricted = false;
    Dict<ImgMetaID, Any> metadata;
};

struct UpdateParameters {
    unsigned int imageId = 0;
    unsigned int flags = 0;
    unsigned int wordCount = 0;
    unsigned int handshake1 = 0;
    unsigned int handshake2 = 0;
    ElemBuffer elements;
    Dict<UpdateParamID, Any> parameters;
};

struct UpdateConstraints {
    unsigned int maxChunkSize = 0;
    Dict<ConstraintID, Any> constraints;
};

// wordCount travels only as the count of the chunk's element buffer.
struct ChunkHeader {
    unsigned int index = 0;
    unsigned int wordCount = 0;
    unsigned int sum = 0;
    unsigned int fletcher = 0;
};

struct UpdateChunk {
    ChunkHeader header;
    ElemBuffer words;
};

} // namespace NrUUE
