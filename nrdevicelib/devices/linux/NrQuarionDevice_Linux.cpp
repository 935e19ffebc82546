// The platform half of the Quarion floor and rack device: the instance
// interlock (a flock on a file in the maker's data folder), the USB bulk
// connection with its event thread, the bulk channel and the three ports.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "KvTlpMessaging.h"
#include "MsgRouter.h"
#include "NrFileSystem.h"
#include "NrQuarionDevice.h"
#include "NrQuarionMsgPort.h"
#include "NrThreadPool.h"
#include "NrTrace.h"
#include "NrUsbBulkItf.h"
#include "linux/NrUsbBulkMsgChannel_Linux.h"

// The event loop of one connection, shared by the record and its thread:
// a thread that outlives the wait for it still has what it uses, and gives
// up the connection itself when it ends.
struct NrQuarionEventLoop {
    // The three pointers are filled in before the thread is created and not changed afterwards, so
    // the thread reads them without the lock.
    NrUsbBulkItf* itf = nullptr;
    NrUsbBulkContext* context = nullptr;
    NrUsbBulkHandle* handle = nullptr;
    unsigned backoffMaxMs = 200;
    std::atomic<bool> running{false}; // set by the thread when its loop starts
    std::atomic<bool> stop{false};    // asks it to stop; apart from running, so a late start cannot undo it
    std::mutex lock;                  // guards the two below
    std::condition_variable stopped;
    bool abandoned = false; // the disconnect stopped waiting: the thread closes the connection
    bool ended = false;

    // Called by the disconnecting thread. It wakes the loop from either place it can be waiting
    // in: the back-off pause through the condition variable, the event call through
    // interruptEvents.
    void requestStop()
    {
        {
            // Setting the flag under the lock closes the gap between the loop's test of stop and
            // its wait; otherwise the notification could fall in between and the pause would run
            // its full length.
            std::lock_guard<std::mutex> hold(lock);
            stop.store(true);
        }
        stopped.notify_all();
        if (itf && context)
            itf->interruptEvents(context);
    }

    // Body of the event thread: handles USB events until a stop is asked for, then settles with
    // disconnectHelper which of the two closes the connection. Returns the result of the last
    // event call, or 0 if there was none.
    int run()
    {
        running.store(true);
        _NrTrace("NrQuarionDevice::HandlePlatformThread() entering loop\n");
        int r = 0;
        unsigned failures = 0;
        while (!stop.load()) {
            r = itf->handleEventsTimeout(context, 200);
            // A call that merely times out without an event counts as success too, and puts the
            // back-off to its start.
            if (r >= 0) {
                failures = 0;
                continue;
            }
            _NrTrace("NrQuarionDevice::HandlePlatformThread() - libusb_handle_events_completed() failed, response "
                     "%d\n",
                     r);
            // An error that persists is retried ever more slowly, never in a spin.
            unsigned pause = std::min(backoffMaxMs, 1u << std::min(failures, 16u));
            failures++;
            std::unique_lock<std::mutex> hold(lock);
            // The predicate ends the pause early on a stop request and ignores spurious wake-ups.
            stopped.wait_for(hold, std::chrono::milliseconds(pause), [this] { return stop.load(); });
        }
        running.store(false);
        _NrTrace("NrQuarionDevice::HandlePlatformThread() exiting\n");
        bool closeHere = false;
        {
            // ended is set and abandoned is read in one locked step, and disconnectHelper does the
            // reverse under the same lock. So exactly one side closes: if the thread gets here
            // first, the disconnect sees ended and closes; if the disconnect was first, the thread
            // sees abandoned and closes.
            std::lock_guard<std::mutex> hold(lock);
            ended = true;
            closeHere = abandoned;
        }
        if (closeHere) {
            _NrTrace("NrQuarionDevice::HandlePlatformThread() - closing the connection left to it\n");
            // Same order as in disconnectHelper: interface, handle, then the context they belong
            // to.
            if (handle) {
                itf->releaseInterface(handle, 0);
                itf->close(handle);
            }
            itf->exit(context);
        }
        return r;
    }
};

// Everything one device object holds on this platform. The raw pointers are released by
// disconnectHelper, not by a destructor, while the interlock lasts beyond a single connection.
struct NrQuarionPlatformRecord {
    NrUsbBulkMsgChannel_Linux* channel = nullptr; // owned
    NrUsbBulkItf* itf = nullptr;                  // the interface of this connection
    NrUsbBulkContext* context = nullptr;
    NrUsbBulkHandle* handle = nullptr;
    // Borrowed once the connection is open: its reference is given back right after the open, so
    // disconnecting only clears the pointer.
    NrUsbBulkDevice* device = nullptr;
    uint8_t descriptor[18] = {};
    int32_t inEndpoint = 0;
    int32_t inMaxPacket = 0;
    int32_t outEndpoint = 0;
    int32_t outMaxPacket = 0;
    // Thread pool id; 0 means that no thread is to be waited for.
    unsigned int eventThread = 0;
    std::shared_ptr<NrQuarionEventLoop> loop; // while an event thread was started
    int interlock = -1; // descriptor of the interlock file, -1 when none
};

namespace {

// Event threads a disconnect stopped waiting for: each is joined by a later
// connection or disconnection once it has ended, so none is left unjoined.
std::mutex gLeftThreadsLock;
std::vector<unsigned int> gLeftThreads;

// Takes over an id that disconnectHelper is about to clear from its record, so that the thread can
// still be joined later.
void leaveEventThread(unsigned int id)
{
    std::lock_guard<std::mutex> hold(gLeftThreadsLock);
    gLeftThreads.push_back(id);
}

// Runs at the start of a connection and of a disconnection. It never blocks on a thread, as each
// wait has a time limit of 0.
void reapLeftEventThreads()
{
    std::lock_guard<std::mutex> hold(gLeftThreadsLock);
    for (auto it = gLeftThreads.begin(); it != gLeftThreads.end();) {
        int r = NrThreadPool::sharedInstance()->waitForExit(*it, 0);
        // Still running, or being waited for by another caller: kept for the next pass. Every
        // other result means there is nothing left to wait for, and the id is dropped.
        if (r == NrThreadPool::kWaitTimedOut || r == NrThreadPool::kAlreadyWaiting)
            ++it;
        else
            it = gLeftThreads.erase(it);
    }
}

} // namespace

// The argument is the loop's own reference (a heap shared pointer), which
// the thread takes over.
int LibUsbThread(void* loop)
{
    if (!loop)
        return 0;
    // The reference moves to the stack and its heap holder is deleted at once, so the loop object
    // lives until run() returns even if the record has dropped its own reference meanwhile.
    std::shared_ptr<NrQuarionEventLoop> held = std::move(*static_cast<std::shared_ptr<NrQuarionEventLoop>*>(loop));
    delete static_cast<std::shared_ptr<NrQuarionEventLoop>*>(loop);
    return held ? held->run() : 0;
}

// The interlock comes before the identification, so a unit that another holder is using is refused
// before any USB connection is made. The record stays in place after a failure and is freed by
// terminateForPlatform.
int NrQuarionDevice::initializeForPlatform(NrPlatformObject* platform, NrDeviceSupportCallback supported)
{
    if (!fPlatformRecord)
        fPlatformRecord = new NrQuarionPlatformRecord;
    int r = openInterlock();
    if (r < 0)
        return r;
    return initialize(platform, supported);
}

// The device must be disconnected by now: deleting the record closes neither channel, handle nor
// context. The interlock is given up first because its descriptor is kept in the record.
int NrQuarionDevice::terminateForPlatform()
{
    if (fPlatformRecord) {
        closeInterlock();
        delete fPlatformRecord;
        fPlatformRecord = nullptr;
    }
    return 0;
}

bool NrQuarionDevice::holdsInterlock() const
{
    return fPlatformRecord && fPlatformRecord->interlock >= 0;
}

// Also false once a connection has been left to its event thread, since disconnectHelper clears
// the handle then although the thread has yet to close it.
bool NrQuarionDevice::isConnected() const
{
    return fPlatformRecord && fPlatformRecord->handle;
}

// Takes the interlock without waiting. The lock belongs to the open file and not to the process,
// so a second device object in this same process is refused just like another program. The file's
// content plays no part; only the lock on it counts.
int NrQuarionDevice::openInterlock()
{
    if (!fPlatformRecord)
        return NRERR_DEVLIB_INTERLOCK_FAILED;
    // A unit that kept its lock (its removal came during an update) takes
    // it again by holding it.
    if (fPlatformRecord->interlock >= 0)
        return 0;
    NrString folder;
    if (NrFileSystem::getSpecialDir(NrFileSystem::kApplicationSupportDir, NrFileSystem::kUserDomain, folder) < 0)
        return NRERR_DEVLIB_INTERLOCK_FAILED;
    folder += "/Norvane";
    // A failed creation is accepted when the folder is there anyway, for example because another
    // process made it at the same moment.
    if (NrFileSystem::createDirTree(folder) < 0 && !NrFileSystem::dirExists(folder))
        return NRERR_DEVLIB_INTERLOCK_FAILED;
    NrString path = folder;
    path += "/QuarionInterlock";
    // Close-on-exec keeps the descriptor from passing to a started program, which would otherwise
    // hold the lock on after this process has closed it.
    int fd = ::open(path.getChars(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return NRERR_DEVLIB_INTERLOCK_FAILED;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        fPlatformRecord->interlock = -1;
        return NRERR_DEVLIB_INTERLOCK_HELD;
    }
    fPlatformRecord->interlock = fd;
    return 0;
}

// Can be called repeatedly: the descriptor is set to -1, so a second call does nothing. The file
// itself stays on disk.
int NrQuarionDevice::closeInterlock()
{
    if (!fPlatformRecord)
        return 0;
    if (fPlatformRecord->interlock >= 0) {
        ::flock(fPlatformRecord->interlock, LOCK_UN);
        ::close(fPlatformRecord->interlock);
    }
    fPlatformRecord->interlock = -1;
    return 0;
}

int NrQuarionDevice::HandlePlatformThread()
{
    // The body of the event thread runs on the loop the connection made.
    NrQuarionPlatformRecord* record = fPlatformRecord;
    // A copy of the shared pointer keeps the loop alive while it runs, even if a disconnect resets
    // the one in the record.
    std::shared_ptr<NrQuarionEventLoop> loop = record ? record->loop : nullptr;
    return loop ? loop->run() : 0;
}

int NrQuarionDevice::GetBulkMtuFromDriver()
{
    // The IN endpoint's packet size from the last connection. It is 0 before the first one and is
    // not reset by a disconnect.
    return fPlatformRecord ? fPlatformRecord->inMaxPacket : 0;
}

// Builds the connection in layers: USB context, device, handle with interface 0, event thread,
// message channel, routing, and last the ports. Each failure after the context step calls
// disconnectHelper, which copes with any part not yet made, and returns a negative result or
// kNoUsbDevice. Success is exactly 0.
int NrQuarionDevice::connectWithObjHelper(ePortMode editorMode, ePortMode librarianMode, ePortMode notificationMode)
{
    // The lock has to be recursive: disconnectHelper takes it again when called from here.
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    NrQuarionPlatformRecord* record = fPlatformRecord;
    NrUSBINFO* usb = fPlatform.usbInfo();
    if (!record || !usb)
        return kNoUsbDevice;
    // A connection still in place (the unit left during an update) goes first.
    if (record->context || record->channel)
        disconnectHelper();
    reapLeftEventThreads();
    _NrTrace("NrQuarionDevice::connectWithObjHelper() Instancing NrWinUsbBulkMsgChannel\n");
    record->itf = NrUsbBulkItf::instance();
    NrUsbBulkItf* itf = record->itf;
    int r = itf->init(&record->context);
    if (r < 0) {
        record->context = nullptr;
        disconnectHelper();
        return r;
    }
    {
        NrArray<NrUsbBulkDevice*> devices(8, 8);
        // A failed listing skips the search and so ends as kNoUsbDevice below, not with its own
        // error.
        r = itf->getDeviceList(record->context, devices);
        NrUsbBulkDeviceInfo info;
        for (unsigned i = 0; r >= 0 && i < devices.count() && !record->device; ++i) {
            NrUsbBulkDeviceInfo candidate;
            // The right one of two units of one model: its location too.
            if (itf->getDeviceInfo(devices.get(i), candidate) >= 0 && candidate.vendorId == usb->vendorId &&
                candidate.productId == usb->productId && candidate.locationId == usb->locationId) {
                record->device = devices.get(i);
                // A reference of its own keeps the chosen device alive when the references of the
                // whole list are given back below.
                itf->refDevice(record->device);
                info = candidate;
            }
        }
        for (unsigned i = 0; i < devices.count(); ++i)
            itf->unrefDevice(devices.get(i));
        if (!record->device) {
            disconnectHelper();
            return kNoUsbDevice;
        }
        std::memcpy(record->descriptor, info.descriptor, sizeof(record->descriptor));
        _NrTrace("Number of possible configurations: %d\n", info.configurations);
        _NrTrace("Device Class: 0x%x\n", info.deviceClass);
        _NrTrace("VendorID: 0x%x\n", info.vendorId);
        _NrTrace("ProductID: 0x%x\n", info.productId);
    }
    NrUsbInterfaceInfo itfInfo;
    r = itf->getInterfaceInfo(record->device, itfInfo);
    if (r < 0) {
        itf->unrefDevice(record->device);
        record->device = nullptr;
        disconnectHelper();
        return r;
    }
    _NrTrace("Interfaces: %d\n", itfInfo.interfaces);
    _NrTrace("Number of alternate settings: %d\n", itfInfo.alternateSettings);
    _NrTrace("Interface Number: %d\n", itfInfo.interfaceNumber);
    _NrTrace("Number of endpoints: %d\n", static_cast<int>(itfInfo.endpoints.count()));
    for (unsigned i = 0; i < itfInfo.endpoints.count(); ++i) {
        const NrUsbEndpointInfo& e = itfInfo.endpoints.get(i);
        // The low two bits of the attributes give the transfer type, 2 being bulk. A single
        // endpoint of another type, such as interrupt (3), refuses the whole interface.
        if ((e.attributes & 0x03) != 0x02) {
            itf->unrefDevice(record->device);
            record->device = nullptr;
            disconnectHelper();
            return -1;
        }
        // The top bit of an endpoint address marks the IN direction: 0x81 is stored as IN, 0x02 as
        // OUT. With several in one direction the last one counts.
        if (e.address & 0x80) {
            record->inEndpoint = e.address;
            record->inMaxPacket = e.maxPacketSize;
        } else {
            record->outEndpoint = e.address;
            record->outMaxPacket = e.maxPacketSize;
        }
    }
    r = itf->open(record->device, &record->handle);
    // Given back whether or not the open succeeded, so the failure branch only clears the pointer
    // and must not release it again.
    itf->unrefDevice(record->device);
    if (r < 0) {
        _NrTrace("NrQuarionDevice::connectWithObjHelper() libusb_open() FAILED, resonse %d\n", r);
        record->handle = nullptr;
        record->device = nullptr;
        disconnectHelper();
        return r;
    }
    r = itf->claimInterface(record->handle, 0);
    if (r < 0) {
        disconnectHelper();
        return r;
    }
    _NrTrace("NrQuarionDevice::connectWithObjHelper() libusb open, device found, and interface 0 claimed, context "
             "0x%x, hDevice 0x%x, pDevice 0x%x\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(record->context)),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(record->handle)),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(record->device)));
    const NrQuarionWaits w = waits();
    auto loop = std::make_shared<NrQuarionEventLoop>();
    loop->itf = itf;
    loop->context = record->context;
    loop->handle = record->handle;
    loop->backoffMaxMs = w.eventErrorBackoffMaxMs;
    bool started = false;
    // The thread entry takes a plain pointer, so its share of the loop travels in a heap-held
    // shared pointer that LibUsbThread deletes.
    auto* threadRef = new std::shared_ptr<NrQuarionEventLoop>(loop);
    try {
        started = NrThreadPool::sharedInstance()->create(LibUsbThread, threadRef, &record->eventThread);
    } catch (...) {
        started = false;
    }
    // No thread took over the reference, so it is deleted here. With the id at 0 and no loop in
    // the record, disconnectHelper skips the thread and closes the connection itself.
    if (!started) {
        delete threadRef;
        record->eventThread = 0;
        disconnectHelper();
        return -1;
    }
    record->loop = loop;
    // Waits at most threadStartPolls times 10 ms; 50 polls would make about half a second. A
    // thread that is still not running then is no error, and the connection goes on.
    for (unsigned i = 0; i < w.threadStartPolls; ++i) {
        if (loop->running.load()) {
            _NrTrace("NrQuarionDevice::connectWithObjHelper() - noting the start of libusbThread\n");
            break;
        }
        NrThreadPool::sleep(10);
    }
    fMtu = static_cast<uint32_t>(record->inMaxPacket);
    _NrTrace("NrQuarionDevice::connectWithObjHelper() HeartbeatInterval-- : mtu %d obtained from driver, instancing "
             "message channel\n",
             static_cast<int>(fMtu));
    TlpRouter* router = KvTlpMessaging_GetRouter();
    if (!router) {
        disconnectHelper();
        return -1;
    }
    NrUsbBulkChannelWaits cw;
    cw.timerPeriodMs = w.channelTimerPeriodMs;
    cw.startPollMs = w.channelStartPollMs;
    cw.purgeSteps = w.channelPurgeSteps;
    cw.purgeStepMs = w.channelPurgeStepMs;
    cw.destroyBlockPolls = w.channelDestroyBlockPolls;
    cw.destroyOutPolls = w.channelDestroyOutPolls;
    // The channel works on the handle opened above and relies on the event thread to complete its
    // transfers, which is why it is made only now.
    record->channel = new NrUsbBulkMsgChannel_Linux(router, itf, record->handle, record->device, record->inEndpoint,
                                                    record->outEndpoint, static_cast<int>(fMtu), cw);
    r = record->channel->initialize();
    if (r != 0) {
        _NrTrace("NrQuarionDevice::connectWithObjHelper() NrWinUsbBulkMsgChannel failed to initialize, response "
                 "0x%x\n",
                 static_cast<unsigned>(r));
    } else {
        _NrTrace("NrQuarionDevice::connectWithObjHelper() Calling MsgRouter_AddChannel()\n");
        r = MsgRouter_AddChannel(&router->router, record->channel->msgChannel());
        if (r < 0) {
            _NrTrace("NrQuarionDevice::connectWithObjHelper() MsgRouter_AddChannel() failed, response 0x%x\n",
                     static_cast<unsigned>(r));
        } else {
            _NrTrace("Calling MsgRouter_AddRoutingEntry()\n");
            r = MsgRouter_AddRoutingEntry(&router->router, 0x0000, 0x0FFF, 0, record->channel->msgChannel());
            if (r < 0) {
                _NrTrace("NrQuarionDevice::connectWithObjHelper() MsgRouter_AddRoutingEntry() failed, response 0x%x\n",
                         static_cast<unsigned>(r));
            } else {
                r = record->channel->Open();
                if (r >= 0)
                    _NrTrace("NrQuarionDevice::connectWithObjHelper() pMsgChannel->Open() succeeded\n");
                else
                    _NrTrace("NrQuarionDevice::connectWithObjHelper() pMsgChannel->Open() failed\n");
            }
        }
    }
    // Positive results are failures here too and are turned into -1, so a caller that tests for a
    // negative value notices them.
    if (r != 0) {
        disconnectHelper();
        return r < 0 ? r : -1;
    }
    struct Role {
        ePortMode mode;
        const char* trace;
        unsigned local;
        unsigned remote;
        NrQuarionMsgPort** slot;
    } roles[] = {
        {editorMode, "NrQuarionDevice::connectWithObjHelper() : instancing editor port as %s\n", kEditorLocalPort,
         kEditorRemote, &fEditorPort},
        {librarianMode, "NrQuarionDevice::connectWithObjHelper() : instancing librarian port as %s\n",
         kLibrarianLocalPort, kLibrarianRemote, &fLibrarianPort},
        {notificationMode, "NrQuarionDevice::connectWithObjHelper() : instancing notification port as %s\n",
         kNotificationLocalPort, kNotificationRemote, &fNotificationPort},
    };
    // The ports come last because they talk through the opened channel. A role with kNoMode is
    // traced but gets no port.
    for (Role& role : roles) {
        _NrTrace(role.trace, MessagePortModeName(role.mode));
        if (role.mode == kNoMode)
            continue;
        NrQuarionMsgPort* port =
            new NrQuarionMsgPort(role.mode, role.local, role.remote, static_cast<int>(fHeartbeatTimeout),
                                 static_cast<int>(fHeartbeatInterval));
        port->setUpdateModePause(w.updateModePauseMs);
        // The device observes each port; the port itself is owned through its slot and deleted by
        // disconnectHelper.
        port->addObserver(this);
        *role.slot = port;
    }
    return 0;
}

// Takes down whatever part of a connection exists, in reverse order of its making: ports, channel,
// event thread, handle, context. It is used both for a normal disconnect and to clean up a
// half-made connection, and a repeated call finds nothing left to do. The interlock is not
// touched.
int NrQuarionDevice::disconnectHelper()
{
    std::lock_guard<std::recursive_mutex> hold(fConnectionLock);
    // Every stream closes before the channel stops its IN request.
    NrQuarionMsgPort** slots[] = {&fNotificationPort, &fLibrarianPort, &fEditorPort};
    for (NrQuarionMsgPort** slot : slots) {
        delete *slot;
        *slot = nullptr;
    }
    fOpened = false;
    reapLeftEventThreads();
    NrQuarionPlatformRecord* record = fPlatformRecord;
    if (!record)
        return 0;
    if (record->channel) {
        // The event thread still runs: the cancelled IN request comes back through it.
        _NrTrace("NrQuarionDevice::disconnectHelper(), closing pMsgChannel\n");
        record->channel->Close();
        _NrTrace("NrQuarionDevice::disconnectHelper(), deleting pMsgChannel\n");
        delete record->channel;
        record->channel = nullptr;
    }
    // An event thread that does not end in time keeps the connection and
    // gives it up itself when it ends; nothing it uses is freed under it.
    bool leftToThread = false;
    if (record->eventThread || record->loop) {
        // The settling pause is needed only when a device was really opened.
        if (record->handle)
            NrThreadPool::sleep(waits().disconnectSettleMs);
        // The request goes out before the wait below; without it the loop would keep running and
        // the wait would use up its whole time.
        if (record->loop)
            record->loop->requestStop();
        if (record->eventThread) {
            NrThreadPool::sharedInstance()->cancel(record->eventThread);
            int r = NrThreadPool::sharedInstance()->waitForExit(record->eventThread, waits().eventThreadExitMs);
            if (r == NrThreadPool::kWaitTimedOut && record->loop) {
                // The timeout alone does not prove that the thread still runs, as it may have
                // finished just afterwards. Its ended flag, read under the loop's lock, decides
                // who closes the connection.
                std::lock_guard<std::mutex> hold(record->loop->lock);
                if (!record->loop->ended) {
                    record->loop->abandoned = true;
                    leftToThread = true;
                }
            }
            if (leftToThread) {
                _NrTrace("NrQuarionDevice::disconnectHelper() - libusbThread did not exit, the connection is left to "
                         "it\n");
                // Only the join is put off; the id goes to the list that later connections and
                // disconnections work through.
                leaveEventThread(record->eventThread);
            } else {
                // Ended after the wait gave up: it is forgotten now.
                if (r == NrThreadPool::kWaitTimedOut)
                    NrThreadPool::sharedInstance()->waitForExit(record->eventThread, NrThreadPool::kWaitForever);
                _NrTrace("NrQuarionDevice::disconnectHelper() - libusbThread has exited\n");
            }
            record->eventThread = 0;
        }
        // A thread that was left behind still has its own reference, so this does not free the
        // loop under it.
        record->loop.reset();
    }
    // The connection now belongs to the thread. Clearing both pointers keeps the steps below from
    // closing it a second time.
    if (leftToThread) {
        record->handle = nullptr;
        record->context = nullptr;
    } else if (record->handle) {
        record->itf->releaseInterface(record->handle, 0);
        record->itf->close(record->handle);
        record->handle = nullptr;
    }
    record->device = nullptr;
    // The context goes last, after the handle that was opened in it.
    if (record->context) {
        record->itf->exit(record->context);
        record->context = nullptr;
    }
    return 0;
}

// Identifies a unit again when it comes back. A failure gives up both the connection and the
// interlock, so that another holder can take the unit.
int NrQuarionDevice::refreshDeviceInfo(NrPlatformObject*)
{
    // A running update keeps its connection; identification waits for its end.
    if (isUpdateInProgress())
        return 0;
    int r = prepareForDeviceInfo();
    if (r < 0) {
        _NrTrace("NrQuarionDevice::refreshDeviceInfo() - prepareForDeviceInfo() failed\n");
        // The device stays off the list: it must not keep the lock it took on return.
        closeInterlock();
        return r;
    }
    // The channel parameters are set before the connection is made, the same order as in the MIDI
    // devices' refresh.
    setupMessageChannelParameters();
    r = connectWithObj(&fPlatform);
    if (r == 0) {
        _NrTrace("NrQuarionDevice::refreshDeviceInfo() - SUCCEEDED connect, response %d\n", 0);
        return 0;
    }
    _NrTrace("NrQuarionDevice::refreshDeviceInfo() - FAILED to connect, response %d\n", r);
    disconnect();
    closeInterlock();
    return r;
}
