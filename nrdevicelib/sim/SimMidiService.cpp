/*
 * Carries bytes both ways between host clients and simulated devices through one queue of tasks,
 * which the service's thread runs one at a time. A client's send becomes a task that hands a copy
 * to the device and then reports completion. A device's bytes become a task that calls the
 * receivers connected to its endpoint id, and a change of endpoints becomes a task that calls the
 * clients' notify procedures. fDeliveryLock is held while a task runs, and fLock guards the queue
 * and the lists; code that needs both takes fDeliveryLock first.
 */
#include "SimMidiService.h"

#include <algorithm>
#include <chrono>

// The part of a client that tasks read. Queued sends share it with the client and fClients, so a
// send can still test outputPort after the client object is gone.
struct SimMidiService::Client {
    // All guarded by the service's delivery lock.
    INrMidiPacketReceiver* receiver = nullptr;
    bool outputPort = false;
    std::vector<int> connected; // endpoint ids of the connected sources
    NrMidiNotifyProc notify = nullptr;
    void* context = nullptr;
};

class SimMidiClient : public NrMidiClient {
public:
    SimMidiClient(SimMidiService* service, NrMidiNotifyProc notify, void* context)
        : fService(service), fState(std::make_shared<SimMidiService::Client>())
    {
        // Set before registration, because the delivery thread may call notify as soon as the
        // state is in fClients.
        fState->notify = notify;
        fState->context = context;
        refresh();
        fService->registerClient(fState);
    }
    // Waits for a task under way on another thread; after that notify is not called for this
    // client. The service must still exist here.
    ~SimMidiClient() override { fService->unregisterClient(fState); }

    // Counts distinct device names, so two endpoints under one name are one device. After
    // construction this is the only call that renews the snapshot: the indexes the other methods
    // take keep their meaning until it is called again.
    unsigned deviceCount() override
    {
        refresh();
        std::vector<std::string> devices;
        for (const auto& e : fEndpoints)
            if (std::find(devices.begin(), devices.end(), e.device) == devices.end())
                devices.push_back(e.device);
        return static_cast<unsigned>(devices.size());
    }
    unsigned sourceCount() override { return static_cast<unsigned>(fEndpoints.size()); }
    unsigned destinationCount() override { return static_cast<unsigned>(fEndpoints.size()); }
    bool sourceNames(unsigned index, NrString& device, NrString& endpoint) override
    {
        return names(index, device, endpoint);
    }
    bool destinationNames(unsigned index, NrString& device, NrString& endpoint) override
    {
        return names(index, device, endpoint);
    }

    int createInputPort(const char*, INrMidiPacketReceiver* receiver) override
    {
        std::lock_guard<std::recursive_mutex> hold(fService->fDeliveryLock);
        if (fState->receiver)
            return -1;
        fState->receiver = receiver;
        return 0;
    }
    // The delivery lock makes this wait for a delivery under way on another thread, so the
    // receiver gets no call after the return. The connections go too and must be made again for a
    // new port.
    int disposeInputPort() override
    {
        std::lock_guard<std::recursive_mutex> hold(fService->fDeliveryLock);
        fState->receiver = nullptr;
        fState->connected.clear();
        return 0;
    }
    int connectSource(unsigned index) override
    {
        if (index >= fEndpoints.size() || !fService->endpointPresent(fEndpoints[index].id))
            return -1;
        std::lock_guard<std::recursive_mutex> hold(fService->fDeliveryLock);
        if (!fState->receiver)
            return -1;
        // Kept by endpoint id, not by index, so the connection survives a refresh that shifts the
        // indexes.
        fState->connected.push_back(fEndpoints[index].id);
        return 0;
    }
    int disconnectSource(unsigned index) override
    {
        if (index >= fEndpoints.size())
            return -1;
        std::lock_guard<std::recursive_mutex> hold(fService->fDeliveryLock);
        auto& c = fState->connected;
        // Takes out every copy of the id, since connecting twice stores it twice.
        // sendPacketsToHost delivers once either way.
        c.erase(std::remove(c.begin(), c.end(), fEndpoints[index].id), c.end());
        return 0;
    }
    int createOutputPort(const char*) override
    {
        std::lock_guard<std::recursive_mutex> hold(fService->fDeliveryLock);
        if (fState->outputPort)
            return -1;
        fState->outputPort = true;
        return 0;
    }
    int disposeOutputPort() override
    {
        std::lock_guard<std::recursive_mutex> hold(fService->fDeliveryLock);
        fState->outputPort = false;
        return 0;
    }
    int sendSysEx(unsigned destination, const unsigned char* bytes, unsigned count,
                  INrMidiSendCompletion* completion) override
    {
        return send(destination, bytes, count, completion);
    }
    int sendShort(unsigned destination, const unsigned char* bytes, unsigned count) override
    {
        return send(destination, bytes, count, nullptr);
    }

private:
    void refresh() { fEndpoints = fService->endpoints(); }
    bool names(unsigned index, NrString& device, NrString& endpoint)
    {
        if (index >= fEndpoints.size())
            return false;
        device = fEndpoints[index].device.c_str();
        endpoint = fEndpoints[index].name.c_str();
        return true;
    }
    // Returns once the message is queued, so 0 does not mean that the device has it. The bytes are
    // copied because the caller's buffer may be gone when the task runs.
    int send(unsigned destination, const unsigned char* bytes, unsigned count, INrMidiSendCompletion* completion)
    {
        if (destination >= fEndpoints.size() || bytes == nullptr || count == 0)
            return -1;
        const int id = fEndpoints[destination].id;
        {
            std::lock_guard<std::recursive_mutex> hold(fService->fDeliveryLock);
            if (!fState->outputPort || !fService->endpointPresent(id))
                return -1;
        }
        std::vector<unsigned char> copy(bytes, bytes + count);
        std::shared_ptr<SimMidiService::Client> state = fState;
        SimMidiService* service = fService;
        bool completes;
        {
            // Read at the time of the send, so setCompletesSends acts on later sends only. The
            // scope ends before post, which locks fLock itself.
            std::lock_guard<std::mutex> hold(service->fLock);
            completes = service->fCompletes;
        }
        // Walks a copy of the endpoints, so fLock is free during midiFromHost and the device can
        // post replies from it. Those replies queue up behind this task, so the host gets the
        // completion first. A client that has disposed of its output port gets no completion.
        service->post([service, state, id, copy, completion, completes] {
            for (const auto& e : service->endpoints())
                if (e.id == id && e.peer)
                    e.peer->midiFromHost(copy);
            if (completion && completes && state->outputPort)
                completion->midiSendCompleted(true);
        });
        return 0;
    }

    SimMidiService* fService;
    std::shared_ptr<SimMidiService::Client> fState;
    std::vector<SimMidiService::Endpoint> fEndpoints; // the endpoints as the client last listed them
};

SimMidiService::SimMidiService(bool install)
    : fInstalled(install), fStop(false), fRunning(false), fAvailable(true), fCompletes(true), fNextId(1)
{
    fThread = std::thread([this] { run(); });
    if (install)
        NrMidiService::install(this);
}

SimMidiService::~SimMidiService()
{
    if (fInstalled)
        NrMidiService::install(nullptr);
    {
        std::lock_guard<std::mutex> hold(fLock);
        // Tasks still queued are dropped, as run tests fStop before taking the next one; join
        // waits for the one in hand.
        fStop = true;
        fChanged.notify_all();
    }
    fThread.join();
}

SimMidiService* SimMidiService::scenarioService()
{
    // Not deleted, so a device destroyed during program exit can still reach it.
    static SimMidiService* service = new SimMidiService(true);
    return service;
}

int SimMidiService::addEndpoints(const char* deviceName, const char* endpointName, SimMidiPeer* peer)
{
    std::lock_guard<std::mutex> hold(fLock);
    // Ids count up from 1 and are not used again, so an old id cannot match a later endpoint.
    const int id = fNextId++;
    fEndpoints.push_back(Endpoint{id, deviceName ? deviceName : "", endpointName ? endpointName : "", peer});
    // Pushed here directly, because post would lock fLock a second time.
    fQueue.push_back([this] { notifyClients(kNrMidiObjectAdded); });
    fChanged.notify_all();
    return id;
}

void SimMidiService::removeEndpoints(int id)
{
    // Recursive, so a device can remove its own endpoints from within midiFromHost. An unknown id
    // changes nothing and notifies nobody.
    std::lock_guard<std::recursive_mutex> deliver(fDeliveryLock);
    std::lock_guard<std::mutex> hold(fLock);
    const size_t before = fEndpoints.size();
    fEndpoints.erase(std::remove_if(fEndpoints.begin(), fEndpoints.end(), [id](const Endpoint& e) { return e.id == id; }),
                     fEndpoints.end());
    if (fEndpoints.size() != before) {
        fQueue.push_back([this] { notifyClients(kNrMidiObjectRemoved); });
        fChanged.notify_all();
    }
}

// On the delivery thread: the change, then the setup's change, as the
// system's service tells them.
void SimMidiService::notifyClients(int32_t change)
{
    // Read without fLock: run holds the delivery lock here, and registerClient and
    // unregisterClient change the list only with both locks.
    for (const auto& client : fClients)
        if (client->notify) {
            client->notify(change, client->context);
            client->notify(kNrMidiSetupChanged, client->context);
        }
}

void SimMidiService::sendToHost(int id, const std::vector<unsigned char>& bytes, unsigned split)
{
    std::vector<std::vector<unsigned char>> packets;
    if (split == 0 || split >= bytes.size()) {
        packets.push_back(bytes);
    } else {
        // For example, 10 bytes with a split of 4 become packets of 4, 4 and 2 bytes.
        for (size_t at = 0; at < bytes.size(); at += split)
            packets.emplace_back(bytes.begin() + static_cast<long>(at),
                                 bytes.begin() + static_cast<long>(std::min(bytes.size(), at + split)));
    }
    sendPacketsToHost(id, packets);
}

void SimMidiService::sendPacketsToHost(int id, const std::vector<std::vector<unsigned char>>& packets)
{
    post([this, id, packets] {
        // Tested when the task runs, so bytes from a device that has left in the meantime are
        // dropped.
        if (!endpointPresent(id))
            return;
        for (const auto& client : fClients)
            if (client->receiver &&
                std::find(client->connected.begin(), client->connected.end(), id) != client->connected.end())
                for (const auto& p : packets)
                    if (!p.empty())
                        client->receiver->midiPacketReceived(p.data(), static_cast<unsigned>(p.size()));
    });
}

void SimMidiService::setAvailable(bool available)
{
    std::lock_guard<std::mutex> hold(fLock);
    fAvailable = available;
}

void SimMidiService::setCompletesSends(bool completes)
{
    std::lock_guard<std::mutex> hold(fLock);
    fCompletes = completes;
}

bool SimMidiService::available()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fAvailable;
}

NrMidiClient* SimMidiService::createClient(const char*, NrMidiNotifyProc notify, void* context)
{
    if (!available())
        return nullptr;
    return new SimMidiClient(this, notify, context);
}

bool SimMidiService::waitIdle(unsigned ms)
{
    std::unique_lock<std::mutex> hold(fLock);
    // fRunning covers a task already off the queue but not finished. Called from inside a task,
    // this can only time out.
    return fChanged.wait_for(hold, std::chrono::milliseconds(ms), [this] { return fQueue.empty() && !fRunning; });
}

void SimMidiService::post(std::function<void()> task)
{
    std::lock_guard<std::mutex> hold(fLock);
    fQueue.push_back(std::move(task));
    fChanged.notify_all();
}

void SimMidiService::run()
{
    std::unique_lock<std::mutex> hold(fLock);
    for (;;) {
        fChanged.wait(hold, [this] { return fStop || !fQueue.empty(); });
        if (fStop)
            break;
        std::function<void()> task = std::move(fQueue.front());
        fQueue.pop_front();
        // Set in the same hold of fLock as the pop, so waitIdle cannot see an empty queue while a
        // task is about to run.
        fRunning = true;
        // fLock is let go before the delivery lock is taken: removeEndpoints locks them in the
        // opposite order, and the two threads could block each other. It also lets the task post.
        hold.unlock();
        {
            std::lock_guard<std::recursive_mutex> deliver(fDeliveryLock);
            task();
        }
        hold.lock();
        fRunning = false;
        fChanged.notify_all();
    }
}

std::vector<SimMidiService::Endpoint> SimMidiService::endpoints()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fEndpoints;
}

bool SimMidiService::endpointPresent(int id)
{
    std::lock_guard<std::mutex> hold(fLock);
    for (const auto& e : fEndpoints)
        if (e.id == id)
            return true;
    return false;
}

void SimMidiService::registerClient(const std::shared_ptr<Client>& client)
{
    std::lock_guard<std::recursive_mutex> deliver(fDeliveryLock);
    std::lock_guard<std::mutex> hold(fLock);
    fClients.push_back(client);
}

void SimMidiService::unregisterClient(const std::shared_ptr<Client>& client)
{
    std::lock_guard<std::recursive_mutex> deliver(fDeliveryLock);
    std::lock_guard<std::mutex> hold(fLock);
    fClients.erase(std::remove(fClients.begin(), fClients.end(), client), fClients.end());
}
