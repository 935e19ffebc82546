#pragma once

// A simulated Quarion floor unit (0x4241) or rack unit (0x4242) on the
// simulated bus: bulk IN and OUT endpoints carrying the messaging
// protocol, the unit's listening streams at 0x03ED, 0x03EF and 0x03F0 with
// their mode handshakes, the device-information record, the version
// exchange, and the device update protocol on the librarian stream. Its
// transport header and streams are decoded and built here from the byte
// layouts, never with the host's code.
//
// SimQuarionBulk is the bulk-transfer interface of the simulated bus: while
// one exists, new unit connections use it; completions are delivered only
// inside handleEventsTimeout, on the unit's event thread.
//
// Scenario entries {"family": "Quarion"} (NORVANE_SIMULATION) make units
// that share one bulk layer of their own: made with the first unit, kept by
// every unit and every open connection, gone (and uninstalled) with the
// last of them, so it lives as long as the scenario's bus and its users.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NrUsbBulkItf.h"
#include "NrVariant.h"
#include "SimUpdateServer.h"
#include "SimUsbDevice.h"

class SimBus;

struct SimQuarionConfig {
    uint32_t firmwareVersion = 0x02100161;
    uint32_t sha = 0x01A2B3C4;
    uint32_t infoPayloadLength = 24;  // what the device-information reply announces
    uint32_t versionReplyLength = 2;  // payload of the version exchange's reply
    uint16_t maxPacketSize = 512;     // both bulk endpoints
    uint32_t receiveWindow = 64 * 1024;
    bool interruptEndpoint = false;   // interface 0 carries an interrupt endpoint too
    bool packMessages = true;         // several messages in one IN transfer
    unsigned heartbeatIntervalMs = 1000;
    bool answerModeRequests = true;
    // After an update that wrote an image and ended with the request to
    // leave update mode, the unit restarts into the new image as the real
    // one does: it leaves the bus restartDelayMs after its answer and is
    // back restartOffBusMs later (negative: it stays on the bus in update
    // mode, its update stream open).
    int restartOffBusMs = 500;
    unsigned restartDelayMs = 100;
};

class SimQuarionUnit : public SimUsbDevice {
public:
    enum : uint16_t {
        kEditorAddress = 0x03ED,
        kLibrarianAddress = 0x03EF,
        kNotificationAddress = 0x03F0,
    };

    struct ModeRequest {
        uint16_t endpoint;
        std::array<uint8_t, 9> bytes;
    };

    SimQuarionUnit(uint16_t productId, uint32_t locationId, const SimQuarionConfig& config = SimQuarionConfig(),
                   uint16_t vendorId = 0x0E41);
    ~SimQuarionUnit() override;

    SimQuarionConfig config();
    void setConfig(const SimQuarionConfig& config);
    // Before any update only.
    SimUpdateServer& updateServer() { return fServer; }

    // Misbehaviour.
    void setAnswering(bool on); // off: nothing more goes to the host
    void resetStreams();        // the unit forgets its streams and restarts their numbering
    void setPackMessages(bool on);

    // What the unit saw.
    std::vector<ModeRequest> modeRequests();
    std::vector<uint16_t> connectOrder(); // endpoints, in the order the host opened them
    std::vector<std::vector<uint8_t>> versionRequests();
    std::vector<std::vector<uint8_t>> outTransfers(); // every OUT transfer as submitted (last 64)
    std::vector<std::string> faults();
    long updateSessions();
    // Restarts after an update so far, and whether the unit is back from the last.
    unsigned restarts();
    bool waitForReturn(unsigned ms);
    std::vector<unsigned char> flash(size_t image = 0) { return fServer.image(image).flash; }
    // Largest number of messages the unit packed into one IN transfer.
    unsigned largestPack();
    // True once no endpoint holds a connection (the host closed or lost them).
    bool waitForIdleStreams(unsigned ms);

    // The wire, for the bulk layer.
    void hostToDevice(const unsigned char* bytes, int length);
    int deviceToHost(unsigned char* buffer, int length); // bytes given, 0 when nothing waits
    void setHostWake(std::function<void()> wake);

    // Device side of the transport, for tests that build their own traffic.
    static std::vector<uint8_t> buildMessage(uint8_t type, uint16_t source, uint16_t destination,
                                             const std::vector<uint8_t>& payload);

    // The family's scenario entries: {"family": "Quarion", "model" ("floor"
    // or "rack") or "productId" (0x4241, 0x4242), "location",
    // "vendorId", "firmwareVersion", "sha", "refuse"}.
    static std::shared_ptr<SimUsbDevice> fromScenario(const NrVariant& entry, NrString* error);
    static void registerScenarioFamily();

    void onAddedToBus(SimBus* bus) override;
    void onBusClosing() override;

protected:
    void onDetached() override;

private:
    struct Stream;
    class StreamIo;

    void handleMessage(const unsigned char* bytes, size_t length);
    void sendSegment(Stream& s, uint8_t flags, const unsigned char* data, size_t length, bool syn);
    void queueToHost(std::vector<uint8_t> message);
    void wakeHost();
    void heartbeatLoop();
    void firmwareLoop(Stream* s);
    void session(Stream* s, uint64_t generation);
    bool modeRequest(Stream* s, uint64_t generation);
    // Blocking stream I/O of the unit's firmware: false once the connection ended.
    bool readBytes(Stream* s, uint64_t generation, unsigned char* buffer, size_t length);
    bool writeBytes(Stream* s, uint64_t generation, const unsigned char* data, size_t length);
    void dropConnection(Stream& s);
    void notifyAll(); // lock held: every thread of the unit looks again
    void fault(const std::string& text);
    void restartAfterUpdate(const SimQuarionConfig& c);
    void restartLoop(unsigned delayMs, int offBusMs);

    std::mutex fLock;
    std::condition_variable fChanged;
    SimQuarionConfig fConfig;
    bool fAnswering = true;
    bool fStop = false;
    std::vector<std::unique_ptr<Stream>> fStreams;
    std::deque<std::vector<uint8_t>> fToHost;
    std::function<void()> fWake;
    std::vector<ModeRequest> fModeRequests;
    std::vector<uint16_t> fConnectOrder;
    std::vector<std::vector<uint8_t>> fVersionRequests;
    std::deque<std::vector<uint8_t>> fOutTransfers;
    std::vector<std::string> fFaults;
    long fUpdateSessions = 0;
    unsigned fLargestPack = 0;
    bool fConnectionsChanged = false;

    SimUpdateServer fServer;
    std::vector<std::thread> fThreads;
    std::shared_ptr<NrUsbBulkItf> fBulkLayer; // a scenario unit's shared bulk layer

    SimBus* fBus = nullptr;       // guarded by fLock; the bus it sits on, while it stands
    std::thread fRestart;         // guarded by fLock; the last restart
    bool fRestarting = false;     // guarded by fLock; off the bus for a restart
    bool fCancelReturn = false;   // guarded by fLock; the bus ends: no return
    unsigned fRestarts = 0;       // guarded by fLock
};

// The bulk-transfer interface over a simulated bus; installs itself as the
// interface of new connections for its lifetime.
class SimQuarionBulk : public NrUsbBulkItf, public std::enable_shared_from_this<SimQuarionBulk> {
public:
    explicit SimQuarionBulk(SimBus* bus);
    // Without a bus: the units given to addUnit, while they live and are
    // attached. Made through make_shared, each context keeps it alive.
    SimQuarionBulk();
    ~SimQuarionBulk() override;

    void addUnit(const std::shared_ptr<SimQuarionUnit>& unit);

    int init(NrUsbBulkContext** context) override;
    void exit(NrUsbBulkContext* context) override;
    int getDeviceList(NrUsbBulkContext* context, NrArray<NrUsbBulkDevice*>& devices) override;
    void refDevice(NrUsbBulkDevice* device) override;
    void unrefDevice(NrUsbBulkDevice* device) override;
    int getDeviceInfo(NrUsbBulkDevice* device, NrUsbBulkDeviceInfo& info) override;
    int getInterfaceInfo(NrUsbBulkDevice* device, NrUsbInterfaceInfo& info) override;
    int open(NrUsbBulkDevice* device, NrUsbBulkHandle** handle) override;
    void close(NrUsbBulkHandle* handle) override;
    int claimInterface(NrUsbBulkHandle* handle, int interfaceNumber) override;
    int releaseInterface(NrUsbBulkHandle* handle, int interfaceNumber) override;
    NrUsbTransfer* allocTransfer() override;
    void freeTransfer(NrUsbTransfer* transfer) override;
    int submitTransfer(NrUsbTransfer* transfer) override;
    int cancelTransfer(NrUsbTransfer* transfer) override;
    int handleEventsTimeout(NrUsbBulkContext* context, unsigned int ms) override;
    void interruptEvents(NrUsbBulkContext* context) override;

    // Misuse the bulk layer saw: transfers freed while submitted, contexts
    // ended with transfers outstanding, completions off the event thread.
    std::vector<std::string> faults();
    // OUT transfers stay uncompleted while held (a unit that NAKs).
    void setHoldOutCompletions(bool hold);
    // IN requests with nothing to read wait for data or a cancel and never
    // time out.
    void setHoldInRequests(bool hold);
    // Runs hook once, on the submitting thread, at the next IN submission
    // and before the layer holds that request.
    void setNextInSubmitHook(std::function<void()> hook);
    unsigned outstandingTransfers();
    // Event handling fails at once with this code (0: works again).
    void setEventsFailure(int code);
    // Event handling blocks until released (an event loop that is stuck).
    void setEventsStuck(bool stuck);
    unsigned long eventCalls();
    unsigned openContexts();

    struct Context;
    struct Device;
    struct Handle;
    struct TransferState;

private:
    void fault(const std::string& text);

    SimBus* fBus; // outlives this; null for a layer of added units
    std::vector<std::weak_ptr<SimQuarionUnit>> fUnits; // guarded by fLock
    std::mutex fLock;
    std::vector<std::string> fFaults;
    std::atomic<bool> fHoldOut{false};
    std::atomic<bool> fHoldIn{false};
    std::function<void()> fInSubmitHook; // guarded by fLock
    std::atomic<unsigned> fOutstanding{0};
    std::atomic<int> fEventsFailure{0};
    std::atomic<unsigned long> fEventCalls{0};
    std::atomic<unsigned> fContexts{0};
    std::mutex fStuckLock;
    std::condition_variable fStuckChanged;
    bool fStuck = false;
};
