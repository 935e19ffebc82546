#pragma once

// The simulated system MIDI service: named endpoints that simulated devices
// put up, and one delivery thread on which, as on the real service, input
// reaches the host's ports and sends are handed to the devices and
// completed. Installed as the current MIDI service while it exists.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NrMidiService.h"

// The device's end of an endpoint pair.
class SimMidiPeer {
public:
    // One send of the host (a whole system-exclusive message or one short
    // event), on the delivery thread.
    virtual void midiFromHost(const std::vector<unsigned char>& bytes) = 0;

protected:
    ~SimMidiPeer() = default;
};

class SimMidiService : public NrMidiService {
public:
    // install: becomes the current service until destroyed.
    explicit SimMidiService(bool install = true);
    ~SimMidiService() override;

    SimMidiService(const SimMidiService&) = delete;
    SimMidiService& operator=(const SimMidiService&) = delete;

    // A source and a destination with these names; the id names the pair.
    // Clients hear of each addition and removal on the delivery thread.
    int addEndpoints(const char* deviceName, const char* endpointName, SimMidiPeer* peer);
    // Gone at once: sends to it are refused and nothing more is delivered
    // from or to it. Waits for a delivery to the peer that is under way.
    void removeEndpoints(int id);
    // The device sends bytes to the host, cut into packets of split bytes
    // (0: one packet).
    void sendToHost(int id, const std::vector<unsigned char>& bytes, unsigned split = 0);
    void sendPacketsToHost(int id, const std::vector<std::vector<unsigned char>>& packets);

    // The service cannot be had (as without a sequencer).
    void setAvailable(bool available);
    // Sends are taken but never completed (a stuck service).
    void setCompletesSends(bool completes);

    // True once the delivery queue is empty and nothing is being delivered.
    bool waitIdle(unsigned ms = 5000);

    NrMidiClient* createClient(const char* name, NrMidiNotifyProc notify, void* context) override;
    bool available() override;

    // The service the scenario's devices share, made and installed on first use.
    static SimMidiService* scenarioService();

    struct Endpoint {
        int id;
        std::string device;
        std::string name;
        SimMidiPeer* peer;
    };
    struct Client;

private:
    friend class SimMidiClient;
    void post(std::function<void()> task);
    void notifyClients(int32_t change);
    void run();
    std::vector<Endpoint> endpoints();
    bool endpointPresent(int id);
    void registerClient(const std::shared_ptr<Client>& client);
    void unregisterClient(const std::shared_ptr<Client>& client);

    bool fInstalled;
    std::mutex fLock;
    std::condition_variable fChanged;
    std::deque<std::function<void()>> fQueue; // guarded by fLock
    bool fStop;                                // guarded by fLock
    bool fRunning;                             // guarded by fLock
    bool fAvailable;                           // guarded by fLock
    bool fCompletes;                           // guarded by fLock
    int fNextId;                               // guarded by fLock
    std::vector<Endpoint> fEndpoints;          // guarded by fLock
    std::vector<std::shared_ptr<Client>> fClients; // guarded by fLock
    // Held while anything is delivered to a host port or a device.
    std::recursive_mutex fDeliveryLock;
    std::thread fThread;
};
