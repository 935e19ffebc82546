// The bulk-transfer layer of the simulated bus: transfers go to the
// simulated units, and their completions wait in the connection's context
// until its event thread runs them.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "SimBus.h"
#include "SimQuarionUnit.h"

namespace {
using Clock = std::chrono::steady_clock;
} // namespace

// Stands behind the opaque context pointer. The queues sit in a separate Core because devices and
// handles share it and may outlive the context.
struct SimQuarionBulk::Context {
    // A queued transfer is in just one of done, pendingIn and heldOut until handleEventsTimeout
    // takes it out for its callback. The lock guards all the other fields.
    struct Core {
        std::mutex lock;
        std::condition_variable changed;
        std::deque<NrUsbTransfer*> done;
        std::vector<NrUsbTransfer*> pendingIn;
        std::vector<NrUsbTransfer*> heldOut;
        bool wake = false;
        bool interrupt = false; // handleEventsTimeout returns now
    };
    std::shared_ptr<Core> core = std::make_shared<Core>();
    // A layer owned through shared pointers stays while a context uses it.
    std::shared_ptr<SimQuarionBulk> layer;
};

// One entry of a device list, made anew by each listing. The count starts at 1 for whoever
// receives the list and is guarded by the layer's fLock.
struct SimQuarionBulk::Device {
    std::shared_ptr<SimUsbDevice> device;
    std::shared_ptr<Context::Core> core;
    int references = 1;
};

struct SimQuarionBulk::Handle {
    std::shared_ptr<SimQuarionUnit> unit;
    std::shared_ptr<Context::Core> core;
    bool claimed = false;
};

// The layer's record of a transfer, kept in its backend field. submitted stays true from
// submitTransfer until just before the callback, also after a cancel; deadline matters only in
// pendingIn and heldOut.
struct SimQuarionBulk::TransferState {
    bool submitted = false;
    Clock::time_point deadline;
};

// With a bus, getDeviceList lists what the bus enumerates. Without one, it lists the units given
// to addUnit.
SimQuarionBulk::SimQuarionBulk(SimBus* bus) : fBus(bus)
{
    NrUsbBulkItf::install(this);
}

SimQuarionBulk::SimQuarionBulk() : fBus(nullptr)
{
    NrUsbBulkItf::install(this);
}

SimQuarionBulk::~SimQuarionBulk()
{
    NrUsbBulkItf::remove(this);
}

// Units are held weakly, so the layer does not keep them alive; those already gone are swept out
// here.
void SimQuarionBulk::addUnit(const std::shared_ptr<SimQuarionUnit>& unit)
{
    std::lock_guard<std::mutex> hold(fLock);
    fUnits.erase(std::remove_if(fUnits.begin(), fUnits.end(),
                                [](const std::weak_ptr<SimQuarionUnit>& u) { return u.expired(); }),
                 fUnits.end());
    fUnits.push_back(unit);
}

void SimQuarionBulk::fault(const std::string& text)
{
    std::lock_guard<std::mutex> hold(fLock);
    fFaults.push_back(text);
}

std::vector<std::string> SimQuarionBulk::faults()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fFaults;
}

// Holds back only the completions: the bytes still reach the unit at submit. It wakes nobody, so a
// waiting handleEventsTimeout finds the change by polling.
void SimQuarionBulk::setHoldOutCompletions(bool hold)
{
    fHoldOut.store(hold);
}

void SimQuarionBulk::setHoldInRequests(bool hold)
{
    fHoldIn.store(hold);
}

void SimQuarionBulk::setNextInSubmitHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> hold(fLock);
    fInSubmitHook = std::move(hook);
}

// Counts from submit until just before the callback, so a cancelled transfer is included until its
// completion is delivered.
unsigned SimQuarionBulk::outstandingTransfers()
{
    return fOutstanding.load();
}

// A code other than 0 is what handleEventsTimeout returns, before it looks at any transfer; the
// queues stay as they are.
void SimQuarionBulk::setEventsFailure(int code)
{
    fEventsFailure.store(code);
}

// Has a lock of its own, so transfers can still be submitted and cancelled while the event thread
// is stuck.
void SimQuarionBulk::setEventsStuck(bool stuck)
{
    {
        std::lock_guard<std::mutex> hold(fStuckLock);
        fStuck = stuck;
    }
    fStuckChanged.notify_all();
}

unsigned long SimQuarionBulk::eventCalls()
{
    return fEventCalls.load();
}

unsigned SimQuarionBulk::openContexts()
{
    return fContexts.load();
}

int SimQuarionBulk::init(NrUsbBulkContext** context)
{
    Context* c = new (std::nothrow) Context;
    if (c) {
        // Null when no shared pointer owns the layer; its owner must then keep it alive until
        // exit.
        c->layer = weak_from_this().lock();
        fContexts++;
    }
    *context = reinterpret_cast<NrUsbBulkContext*>(c);
    return c ? 0 : kNrUsbErrorNoMem;
}

void SimQuarionBulk::exit(NrUsbBulkContext* context)
{
    Context* c = reinterpret_cast<Context*>(context);
    if (!c)
        return;
    {
        // A cancelled transfer also counts here until handleEventsTimeout has delivered it. fault
        // takes fLock inside the core's lock, so the core's lock must not be taken while fLock is
        // held.
        std::lock_guard<std::mutex> hold(c->core->lock);
        if (!c->core->pendingIn.empty() || !c->core->heldOut.empty() || !c->core->done.empty())
            fault("context ended with transfers outstanding: " + std::to_string(c->core->pendingIn.size()) +
                  " IN pending, " + std::to_string(c->core->heldOut.size()) + " OUT held, " +
                  std::to_string(c->core->done.size()) + " completions not delivered");
    }
    fContexts--;
    // May drop the last hold on this layer: nothing of it is used after.
    delete c;
}

// Returns 0 on success, not a count; the caller gives each entry back through unrefDevice. With a
// bus, entries may be devices other than SimQuarionUnit, which getInterfaceInfo and open refuse.
int SimQuarionBulk::getDeviceList(NrUsbBulkContext* context, NrArray<NrUsbBulkDevice*>& devices)
{
    Context* c = reinterpret_cast<Context*>(context);
    if (!c)
        return kNrUsbErrorInvalidParam;
    if (!fBus) {
        std::vector<std::shared_ptr<SimQuarionUnit>> units;
        {
            std::lock_guard<std::mutex> hold(fLock);
            for (auto& weak : fUnits)
                if (auto unit = weak.lock())
                    units.push_back(unit);
        }
        for (auto& unit : units) {
            if (!unit->attached())
                continue;
            Device* entry = new Device;
            entry->device = unit;
            entry->core = c->core;
            devices.append(reinterpret_cast<NrUsbBulkDevice*>(entry));
        }
        return 0;
    }
    NrArray<NrUsbDeviceDescription> present(8, 8);
    if (fBus->enumerate(present) < 0)
        return kNrUsbErrorIo;
    for (unsigned i = 0; i < present.count(); ++i) {
        const NrUsbDeviceDescription& d = present.get(i);
        std::shared_ptr<SimUsbDevice> device = fBus->find(d.vendorId, d.productId, d.locationId);
        // The device left the bus between enumerate and find.
        if (!device)
            continue;
        Device* entry = new Device;
        entry->device = device;
        entry->core = c->core;
        devices.append(reinterpret_cast<NrUsbBulkDevice*>(entry));
    }
    return 0;
}

void SimQuarionBulk::refDevice(NrUsbBulkDevice* device)
{
    std::lock_guard<std::mutex> hold(fLock);
    reinterpret_cast<Device*>(device)->references++;
}

void SimQuarionBulk::unrefDevice(NrUsbBulkDevice* device)
{
    Device* d = reinterpret_cast<Device*>(device);
    bool last = false;
    {
        std::lock_guard<std::mutex> hold(fLock);
        // Decided under the lock, so exactly one caller sees the count reach 0 and deletes the
        // entry.
        last = --d->references == 0;
    }
    if (last)
        delete d;
}

int SimQuarionBulk::getDeviceInfo(NrUsbBulkDevice* device, NrUsbBulkDeviceInfo& info)
{
    Device* d = reinterpret_cast<Device*>(device);
    const SimUsbDevice& u = *d->device;
    // The standard 18-byte USB device descriptor, with the ids low byte first: product 0x4243 is
    // stored as 0x43, 0x42. Its last byte, the number of configurations, has to agree with
    // info.configurations below.
    uint8_t descriptor[18] = {18, 1, 0x00, 0x02, u.deviceClass(), 0, 0, 64,
                              uint8_t(u.vendorId()), uint8_t(u.vendorId() >> 8),
                              uint8_t(u.productId()), uint8_t(u.productId() >> 8),
                              0x00, 0x01, 1, 2, 3, 1};
    std::memcpy(info.descriptor, descriptor, sizeof(descriptor));
    info.vendorId = u.vendorId();
    info.productId = u.productId();
    info.deviceClass = u.deviceClass();
    info.configurations = 1;
    info.locationId = u.locationId();
    return 0;
}

int SimQuarionBulk::getInterfaceInfo(NrUsbBulkDevice* device, NrUsbInterfaceInfo& info)
{
    Device* d = reinterpret_cast<Device*>(device);
    auto unit = std::dynamic_pointer_cast<SimQuarionUnit>(d->device);
    if (!unit)
        return kNrUsbErrorNotFound;
    SimQuarionConfig c = unit->config();
    info.interfaces = 1;
    info.alternateSettings = 1;
    info.interfaceNumber = 0;
    NrUsbEndpointInfo in;
    // Bit 7 of an endpoint address marks IN, so 0x81 is IN endpoint 1 and 0x02 is OUT endpoint 2.
    // submitTransfer tests the same bit. Attributes 0x02 mean bulk and 0x03 interrupt.
    in.address = 0x81;
    in.attributes = 0x02;
    in.maxPacketSize = c.maxPacketSize;
    NrUsbEndpointInfo out;
    out.address = 0x02;
    out.attributes = 0x02;
    out.maxPacketSize = c.maxPacketSize;
    info.endpoints.append(in);
    info.endpoints.append(out);
    if (c.interruptEndpoint) {
        NrUsbEndpointInfo irq;
        irq.address = 0x83;
        irq.attributes = 0x03;
        irq.maxPacketSize = 16;
        info.endpoints.append(irq);
    }
    return 0;
}

int SimQuarionBulk::open(NrUsbBulkDevice* device, NrUsbBulkHandle** handle)
{
    *handle = nullptr;
    Device* d = reinterpret_cast<Device*>(device);
    auto unit = std::dynamic_pointer_cast<SimQuarionUnit>(d->device);
    if (!unit || !unit->attached())
        return kNrUsbErrorNoDevice;
    Handle* h = new Handle;
    h->unit = unit;
    h->core = d->core;
    // Held weakly, so a unit that outlives the connection finds no core and does nothing. The
    // callback takes the core's lock, which handleEventsTimeout holds while it calls attached and
    // deviceToHost, so the unit must not call it from within those.
    std::weak_ptr<Context::Core> weak = d->core;
    unit->setHostWake([weak] {
        if (auto core = weak.lock()) {
            std::lock_guard<std::mutex> hold(core->lock);
            core->wake = true;
            core->changed.notify_all();
        }
    });
    *handle = reinterpret_cast<NrUsbBulkHandle*>(h);
    return 0;
}

// The handle's transfers must have left pendingIn and heldOut by now, as handleEventsTimeout
// reaches the unit through their handle.
void SimQuarionBulk::close(NrUsbBulkHandle* handle)
{
    Handle* h = reinterpret_cast<Handle*>(handle);
    if (!h)
        return;
    h->unit->setHostWake(nullptr);
    delete h;
}

int SimQuarionBulk::claimInterface(NrUsbBulkHandle* handle, int interfaceNumber)
{
    Handle* h = reinterpret_cast<Handle*>(handle);
    if (!h->unit->attached())
        return kNrUsbErrorNoDevice;
    // getInterfaceInfo reports interface 0 as the only one.
    if (interfaceNumber != 0)
        return kNrUsbErrorNotFound;
    h->claimed = true;
    return 0;
}

int SimQuarionBulk::releaseInterface(NrUsbBulkHandle* handle, int)
{
    reinterpret_cast<Handle*>(handle)->claimed = false;
    return 0;
}

// Gives either a transfer with its backend record or null; if the second allocation fails, the
// first is undone.
NrUsbTransfer* SimQuarionBulk::allocTransfer()
{
    NrUsbTransfer* t = new (std::nothrow) NrUsbTransfer;
    if (!t)
        return nullptr;
    t->backend = new (std::nothrow) TransferState;
    if (!t->backend) {
        delete t;
        return nullptr;
    }
    return t;
}

void SimQuarionBulk::freeTransfer(NrUsbTransfer* transfer)
{
    if (!transfer)
        return;
    TransferState* state = static_cast<TransferState*>(transfer->backend);
    // The core's queues may still point at the transfer. The flag is cleared before the callback
    // runs, so a callback can free its own transfer.
    if (state->submitted) {
        // libusb would now write into freed memory; the record is kept.
        fault("transfer freed while submitted");
        return;
    }
    delete state;
    delete transfer;
}

// Queues the transfer and returns; the callback comes later, from handleEventsTimeout. The
// interface must be claimed first, and a transfer already submitted is refused as busy.
int SimQuarionBulk::submitTransfer(NrUsbTransfer* t)
{
    Handle* h = reinterpret_cast<Handle*>(t->handle);
    TransferState* state = static_cast<TransferState*>(t->backend);
    if (!h || !state)
        return kNrUsbErrorInvalidParam;
    if (!h->unit->attached())
        return kNrUsbErrorNoDevice;
    if (!h->claimed)
        return kNrUsbErrorNotFound;
    if (t->endpoint & 0x80) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> hold(fLock);
            // Swapped out under the lock so that it runs once, and called with no lock held so
            // that it can use the layer. If it detaches the unit, the request is still queued and
            // ends with the no-device status.
            hook.swap(fInSubmitHook);
        }
        if (hook)
            hook();
    }
    {
        std::lock_guard<std::mutex> hold(h->core->lock);
        if (state->submitted)
            return kNrUsbErrorBusy;
        state->submitted = true;
    }
    // Counted before the transfer enters a queue, as the event thread could otherwise count it
    // down first.
    fOutstanding++;
    if (t->endpoint & 0x80) {
        std::lock_guard<std::mutex> hold(h->core->lock);
        // A timeout of 0 means none: 1u << 30 ms is about twelve days.
        state->deadline = Clock::now() + std::chrono::milliseconds(t->timeout ? t->timeout : 1u << 30);
        h->core->pendingIn.push_back(t);
        h->core->changed.notify_all();
        return 0;
    }
    // Called without the core's lock, so the unit can wake the host from within it. The unit has
    // the bytes from here on, even if the held completion later times out or is cancelled.
    h->unit->hostToDevice(t->buffer, t->length);
    std::lock_guard<std::mutex> hold(h->core->lock);
    if (fHoldOut.load()) {
        state->deadline = Clock::now() + std::chrono::milliseconds(t->timeout ? t->timeout : 1u << 30);
        h->core->heldOut.push_back(t);
    } else {
        t->status = kNrUsbTransferCompleted;
        t->actualLength = t->length;
        h->core->done.push_back(t);
    }
    h->core->changed.notify_all();
    return 0;
}

// Moves a waiting transfer to done with the cancelled status; its callback still comes from
// handleEventsTimeout. A transfer that is already done, or was not submitted, gives not found.
int SimQuarionBulk::cancelTransfer(NrUsbTransfer* t)
{
    Handle* h = reinterpret_cast<Handle*>(t->handle);
    if (!h)
        return kNrUsbErrorNotFound;
    std::lock_guard<std::mutex> hold(h->core->lock);
    for (auto* list : {&h->core->pendingIn, &h->core->heldOut}) {
        auto it = std::find(list->begin(), list->end(), t);
        if (it != list->end()) {
            list->erase(it);
            t->status = kNrUsbTransferCancelled;
            t->actualLength = 0;
            h->core->done.push_back(t);
            h->core->changed.notify_all();
            return 0;
        }
    }
    return kNrUsbErrorNotFound;
}

void SimQuarionBulk::interruptEvents(NrUsbBulkContext* context)
{
    Context* c = reinterpret_cast<Context*>(context);
    if (!c)
        return;
    std::lock_guard<std::mutex> hold(c->core->lock);
    // Stays set until a wait consumes it, so an interrupt that comes before handleEventsTimeout is
    // not lost.
    c->core->interrupt = true;
    c->core->changed.notify_all();
}

// Scans the queues, delivers one batch of completions or waits for a change, until ms have passed.
// With ms 0 it makes a single pass. Returns 0 whether or not anything was delivered.
int SimQuarionBulk::handleEventsTimeout(NrUsbBulkContext* context, unsigned int ms)
{
    Context* c = reinterpret_cast<Context*>(context);
    if (!c)
        return kNrUsbErrorInvalidParam;
    fEventCalls++;
    {
        std::unique_lock<std::mutex> hold(fStuckLock);
        fStuckChanged.wait(hold, [this] { return !fStuck; });
    }
    if (int failure = fEventsFailure.load())
        return failure;
    Context::Core& core = *c->core;
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> hold(core.lock);
    for (;;) {
        auto now = Clock::now();
        // The earliest moment at which something must be done. With ms 100 and an IN deadline 30
        // ms away, the wait lasts 30 ms and the next pass times that request out.
        Clock::time_point next = until;
        // IN requests take what the unit has for the host, or time out.
        for (auto it = core.pendingIn.begin(); it != core.pendingIn.end();) {
            NrUsbTransfer* t = *it;
            Handle* h = reinterpret_cast<Handle*>(t->handle);
            TransferState* state = static_cast<TransferState*>(t->backend);
            int n = 0;
            bool finished = false;
            // The order matters: a detached unit ends the request even if it has data, and data
            // wins over a deadline that has passed. Requests are served in the order of
            // submission, so the oldest gets the first bytes.
            if (!h->unit->attached()) {
                t->status = kNrUsbTransferNoDevice;
                finished = true;
            } else if ((n = h->unit->deviceToHost(t->buffer, t->length)) > 0) {
                t->status = kNrUsbTransferCompleted;
                finished = true;
            } else if (fHoldIn.load()) {
                // Only data or a cancel ends it.
            } else if (now >= state->deadline) {
                t->status = kNrUsbTransferTimedOut;
                finished = true;
            } else {
                next = std::min(next, state->deadline);
            }
            if (finished) {
                t->actualLength = n;
                core.done.push_back(t);
                it = core.pendingIn.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = core.heldOut.begin(); it != core.heldOut.end();) {
            NrUsbTransfer* t = *it;
            Handle* h = reinterpret_cast<Handle*>(t->handle);
            TransferState* state = static_cast<TransferState*>(t->backend);
            bool gone = !h->unit->attached();
            // Once the hold is lifted, a transfer completes in full even if its deadline has
            // passed.
            if (gone || now >= state->deadline || !fHoldOut.load()) {
                t->status = gone ? kNrUsbTransferNoDevice
                          : fHoldOut.load() ? kNrUsbTransferTimedOut
                                            : kNrUsbTransferCompleted;
                t->actualLength = t->status == kNrUsbTransferCompleted ? t->length : 0;
                core.done.push_back(t);
                it = core.heldOut.erase(it);
            } else {
                next = std::min(next, state->deadline);
                ++it;
            }
        }
        if (!core.done.empty()) {
            std::deque<NrUsbTransfer*> run;
            // Taken out as a batch and marked not submitted under the lock; the callbacks then run
            // without it, so each can submit its transfer again. What they submit waits for the
            // next call.
            run.swap(core.done);
            for (NrUsbTransfer* t : run)
                static_cast<TransferState*>(t->backend)->submitted = false;
            hold.unlock();
            for (NrUsbTransfer* t : run) {
                fOutstanding--;
                if (t->callback)
                    t->callback(t);
            }
            return 0;
        }
        // Tested after the scan, so a request that falls due at the very end is still delivered.
        if (now >= until)
            return 0;
        // The lock is held from the scan to the wait, so news from before is already seen and a
        // later wake ends the wait.
        core.wake = false;
        // Held OUT transfers are looked at again now and then.
        if (!core.heldOut.empty())
            next = std::min(next, now + std::chrono::milliseconds(20));
        core.changed.wait_until(hold, next, [&] { return core.wake || core.interrupt || !core.done.empty(); });
        if (core.interrupt) {
            core.interrupt = false;
            // Completions already due (a cancel's) are still delivered: a
            // loop that stops after this call would leave them undelivered.
            if (core.done.empty())
                return 0;
        }
    }
}
