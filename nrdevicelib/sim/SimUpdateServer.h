#pragma once

// The device's side of the update protocol behind any IOStream: answers
// commands 1 to 12 in the widths it chooses, keeps a flash area per image,
// checks every chunk, and can be told to misbehave. Its decoding is its own,
// written from the wire tables, never the host's encoder.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IOStream.h"

struct SimUpdateImage {
    uint32_t status = 0;
    uint32_t version = 0;
    uint32_t type = 0;
    uint32_t wordSize = 2;
    bool first = false;
    bool restricted = false;
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> metadata; // key -> (type, value)
    std::vector<unsigned char> flash;                           // words as written, little-endian
    unsigned int updates = 0;                                   // completed EndUpdates
};

struct SimUpdateConfig {
    // Answer to command 1.
    uint8_t version = 1;
    uint8_t widthA = 1;
    uint8_t sizeWidth = 2;
    uint8_t valueWidth = 1;
    // The first this many answers to command 1 carry width A 0.
    unsigned int badProtocolAnswers = 0;
    // Announce these widths in the answer to command 1 while speaking the
    // ones above (0: announce the real ones).
    uint8_t announcedSizeWidth = 0;
    uint8_t announcedValueWidth = 0;

    uint32_t maxChunkWords = 128;
    // Wish for the next chunk's size, sent after every chunk (0: none).
    uint32_t chunkWish = 0;
    // Time-out constraints 1..3 sent with the handshake (0: not sent).
    uint32_t timeoutBegin = 0, timeoutChunk = 0, timeoutEnd = 0;

    bool refuseHandshake = false;
    int32_t refusalResult = -5;
    // Answer the handshake with this value instead of 0 or 1 (0: off).
    uint32_t oddHandshakeAnswer = 0;

    // Fail this command with failResult; for command 7 only the chunk of
    // index failChunk.
    unsigned int failCommand = 0;
    int32_t failResult = -7;
    uint32_t failChunk = 0;

    // Announce this many images instead of the real count (-1: the real one).
    int64_t announcedImages = -1;
    // Capability dictionary: the count announced and the entries sent.
    uint32_t capabilitiesAnnounced = 0;
    uint32_t capabilitiesSent = 0;

    // Stop answering (return from serve) on the request after this many
    // commands (-1: never).
    long stopAfterCommands = -1;

    // Largest image the device takes, in bytes.
    uint64_t flashCapacity = 64ull << 20;
    // Off: the words are checked and counted but not kept (flash stays
    // empty), so a benchmark of the host's memory counts the host alone.
    bool keepWords = true;
};

struct SimHandshake {
    uint32_t imageId, flags, wordCount, handshake1, handshake2, elements, parameters;
};

class SimUpdateServer {
public:
    explicit SimUpdateServer(const SimUpdateConfig& config = SimUpdateConfig());
    ~SimUpdateServer();

    // Before serving only.
    size_t addImage(const SimUpdateImage& image);
    SimUpdateConfig& config() { return fConfig; }

    // Serves on the calling thread until the stream fails, a request is
    // malformed or the server was told to stop answering, or, with
    // endAfterExit, once the request to leave update mode is answered (a
    // unit that restarts then). Returns the number of commands answered.
    long serve(IOStream* stream, bool endAfterExit = false);
    // serve on a thread of its own; join waits for it (close the stream first).
    void start(IOStream* stream);
    void join();

    // What the device saw and holds; safe to call while it serves.
    std::vector<unsigned int> commands() const;
    // Drops the record of commands, chunks and handshakes so far (the flash
    // stays), so a long run of updates does not grow the simulator.
    void forgetHistory();
    std::vector<uint32_t> chunkWords() const;
    std::vector<uint32_t> chunkIndexes() const;
    std::vector<SimHandshake> handshakes() const;
    std::vector<std::string> errors() const;
    SimUpdateImage image(size_t index) const;
    // The version the written images name (see SimImageVersion.h): false
    // while no image written so far carries one.
    bool heldVersion(uint32_t& version) const;
    unsigned int exitCount() const;
    // Images written whole so far (their end-of-update requests that succeeded).
    unsigned int completedUpdates() const;
    // Seconds from the first chunk request to the end-of-update request of
    // the last update: its data phase as the device saw it (0 before one).
    double dataPhaseSeconds() const;

private:
    class Wire;
    bool handle(Wire& wire, unsigned int command);
    void error(const std::string& text);

    SimUpdateConfig fConfig;
    std::vector<SimUpdateImage> fImages;
    std::thread fThread;

    mutable std::mutex fMutex; // guards everything below and fImages while serving
    std::vector<unsigned int> fCommands;
    std::vector<uint32_t> fChunkWords;
    std::vector<uint32_t> fChunkIndexes;
    std::vector<SimHandshake> fHandshakes;
    std::vector<std::string> fErrors;
    unsigned int fExitCount = 0;
    unsigned int fProtocolAnswers = 0;
    std::chrono::steady_clock::time_point fFirstChunk{};
    std::chrono::steady_clock::time_point fUpdateEnd{};
    bool fChunkSeen = false;

    // The update in progress.
    bool fPending = false;
    bool fWriting = false;
    uint32_t fTarget = 0;
    uint32_t fTargetWords = 0;
    uint32_t fNextIndex = 0;
    std::vector<unsigned char> fReceived;
    uint64_t fReceivedBytes = 0; // of the update in progress, kept or not
};
