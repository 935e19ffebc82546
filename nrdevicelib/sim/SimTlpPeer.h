#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace sim {

// The device side of one reliable stream of the messaging protocol, as a
// floor or rack unit speaks it: it listens, answers the host's open request,
// takes data within the window it advertises, and can be told to misbehave.
// It decodes and builds the wire bytes with its own code from the protocol's
// byte layout, never with the host's encoder.
class SimTlpPeer {
public:
    // One transport message as the peer decoded it.
    struct Segment {
        uint8_t type = 0;
        uint16_t length = 0;
        uint16_t source = 0;
        uint16_t destination = 0;
        bool hasPathWord = false;
        uint16_t pathMtu = 0;
        uint8_t hops = 0;
        uint8_t flags = 0;
        uint8_t sequence = 0;
        uint32_t edge = 0;
        std::vector<uint8_t> data;
        std::vector<uint8_t> raw; // the whole message as it came
    };

    enum : uint8_t {
        kSyn = 0x01,
        kFin = 0x02,
        kData = 0x04,
        kWindow = 0x08,
        kHeartbeat = 0x10,
        kHeartbeatRequested = 0x20,
    };

    // A channel packet for the host: one or more padded messages.
    using Sink = std::function<void(std::vector<uint8_t> packet)>;

    SimTlpPeer(uint16_t address, uint32_t receiveWindow, uint16_t pathMtu);

    void setSink(Sink sink);
    void setAnswersOpen(bool on);   // answer a SYN with a SYN (default on)
    void setAnswersClose(bool on);  // answer a FIN with a FIN (default on)
    void setConsumesData(bool on);  // read arriving data at once and open the window again

    // A message from the host; false when it could not be decoded.
    bool receiveFromHost(const uint8_t* bytes, size_t length);

    // Segments of the device to the host.
    void open(uint16_t hostAddress, bool requestHeartbeat); // the device opens a stream itself
    void sendData(const std::vector<uint8_t>& bytes);
    void sendWindowUpdate();
    void sendHeartbeat();
    void sendFin();
    void skipSequenceNumbers(uint8_t count);
    void sendRawPacket(std::vector<uint8_t> packet);

    // The device's reader takes n bytes out of what it received.
    void consume(size_t n);

    // Builds a channel packet of messages, each padded to 4 bytes.
    static std::vector<uint8_t> packMessages(const std::vector<std::vector<uint8_t>>& messages);
    // One transport message: header (type, source, destination) and payload.
    static std::vector<uint8_t> message(uint8_t type, uint16_t source, uint16_t destination,
                                        const std::vector<uint8_t>& payload);
    static bool decode(const uint8_t* bytes, size_t length, Segment* segment);

    std::vector<Segment> segments() const;
    std::vector<uint8_t> receivedData() const;
    size_t segmentCount() const;
    uint32_t hostEdge() const;
    uint32_t ownEdge() const;
    uint16_t hostAddress() const;
    bool hostClosed() const;
    int sequenceErrors() const;
    int windowOverruns() const;

    // Waits (bounded, for a hung host) until pred holds on the peer's state.
    bool waitFor(const std::function<bool(const SimTlpPeer&)>& pred, int timeoutMs = 5000) const;
    bool waitForSegments(size_t count, int timeoutMs = 5000) const;

private:
    void sendSegment(uint8_t flags, const std::vector<uint8_t>& data, bool withPathWord);
    void emit(std::vector<uint8_t> packet);
    uint32_t ownEdgeLocked() const;

    const uint16_t address_;
    const uint32_t receiveWindow_;
    const uint16_t pathMtu_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    uint64_t generation_ = 0; // counts changes, so a waiter never misses one
    Sink sink_;
    bool answersOpen_ = true;
    bool answersClose_ = true;
    bool consumesData_ = false;
    std::vector<Segment> segments_;
    std::vector<uint8_t> received_;
    size_t consumed_ = 0;
    uint16_t hostAddress_ = 0;
    uint32_t hostEdge_ = 0;
    uint8_t nextSequence_ = 1;
    uint8_t lastHostSequence_ = 0;
    bool open_ = false;
    bool hostClosed_ = false;
    bool finSent_ = false;
    int sequenceErrors_ = 0;
    int windowOverruns_ = 0;
};

} // namespace sim
