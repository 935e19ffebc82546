/*
 * Keeps a port's observer list and calls the observers when a notification is posted. One mutex,
 * fObserverLock, guards the list and the counts behind a readers/writers lock: posting a
 * notification reads, and adding or removing an observer writes. Handlers run with read access but
 * without the mutex, so they may post, add or remove themselves; a change from such a thread skips
 * write access. The two name functions serve trace output.
 */
#include "NrMsgPort.h"

#include <vector>

const char* const kPortWillOpen = "WillOpen";
const char* const kPortDidOpen = "DidOpen";
const char* const kPortWillClose = "WillClose";
const char* const kPortDidClose = "DidClose";
const char* const kPortWillDestroy = "WillDestroy";
const char* const kPortWillChangePortMode = "WillChangePortMode";
const char* const kPortDidChangePortMode = "DidChangePortMode";

const char* MessagePortModeName(ePortMode mode)
{
    static const char* const names[] = {
        "kNoMode",
        "kUpdateMode",
        "kEditorMode",
        "kLibrarianMode",
        "kDeviceInfoMode",
        "kQuarionNotificationMode",
        "kHidMode",
        "kCySerialMode",
        "kCyApiMode",
        "kUsbControlEndpointMode",
        "kInterposerControlEndpointMode",
        "kUsbBulkEndpointMode",
    };
    // names is indexed by the enum's value, so its order must follow ePortMode: 3 gives
    // kLibrarianMode, while -1 or 12 gives kUnknownMode.
    int value = static_cast<int>(mode);
    if (value < 0 || value >= static_cast<int>(sizeof(names) / sizeof(names[0])))
        return "kUnknownMode";
    return names[value];
}

const char* MessageChannelStateName(MessageChannelState state)
{
    static const char* const names[] = {"STOPPED", "STARTED", "SYNCHING", "RUNNING", "STOPPING", "FINISHED"};
    int value = static_cast<int>(state);
    if (value < 0 || value >= static_cast<int>(sizeof(names) / sizeof(names[0])))
        return "UNKNOWN";
    return names[value];
}

NrMsgPort::NrMsgPort(ePortMode mode, unsigned maxTransferSize, int heartbeatTimeout, int heartbeatInterval)
    : fOpen(false), fClosing(false), fMaxTransferSize(maxTransferSize), fHeartbeatTimeout(heartbeatTimeout),
      fHeartbeatInterval(heartbeatInterval), fMode(mode), fObservers(8, 8), fReaderCount(0), fWriterCount(0),
      fReaders(8, 8)
{
}

// Observers hear WillDestroy while the list still exists, but the derived parts are already gone,
// so a virtual call on the port from the handler reaches the versions of NrMsgPort.
NrMsgPort::~NrMsgPort()
{
    postNotification(kPortWillDestroy, NrVariant());
    lockWriteAccess();
    fObservers.clear();
    unlockWriteAccess();
}

int NrMsgPort::findReader(std::thread::id thread) const
{
    for (unsigned i = 0; i < fReaders.count(); ++i)
        if (fReaders.get(i).thread == thread)
            return static_cast<int>(i);
    return -1;
}

void NrMsgPort::lockReadAccess()
{
    std::thread::id self = std::this_thread::get_id();
    fObserverLock.lock();
    int index = findReader(self);
    if (index >= 0) {
        // Already a reader on this thread: waiting for a writer here would
        // wait for ourselves.
        ++fReaders.get(static_cast<unsigned>(index)).depth;
    } else {
        while (fWriterCount > 0)
            fNoWriters.wait(&fObserverLock, 0xFFFFFFFF);
        fReaders.append(ReaderEntry{self, 1});
    }
    // Counts nested entries too: one thread posting from inside a handler gives one fReaders entry
    // of depth 2 and adds 2 here, which its two unlocks take off again.
    ++fReaderCount;
    fObserverLock.unlock();
}

void NrMsgPort::unlockReadAccess()
{
    std::thread::id self = std::this_thread::get_id();
    fObserverLock.lock();
    int index = findReader(self);
    if (index >= 0 && --fReaders.get(static_cast<unsigned>(index)).depth == 0)
        fReaders.remove(static_cast<unsigned>(index));
    if (--fReaderCount == 0)
        fNoReaders.broadcast();
    fObserverLock.unlock();
}

void NrMsgPort::lockWriteAccess()
{
    fObserverLock.lock();
    while (fWriterCount > 0)
        fNoWriters.wait(&fObserverLock, 0xFFFFFFFF);
    // Announced before the readers have left, so new reader threads wait from now on and the count
    // can fall to zero; threads already reading may still nest.
    ++fWriterCount;
    while (fReaderCount > 0)
        fNoReaders.wait(&fObserverLock, 0xFFFFFFFF);
    fObserverLock.unlock();
}

void NrMsgPort::unlockWriteAccess()
{
    fObserverLock.lock();
    if (--fWriterCount == 0)
        fNoWriters.broadcast();
    fObserverLock.unlock();
}

bool NrMsgPort::changeObserversFromHandler(IDevicePortObserver* observer, bool add)
{
    // A thread inside a notification holds read access: waiting for write
    // access would wait for itself. Its change is made at once; notifications
    // in flight see it before their next call.
    fObserverLock.lock();
    if (findReader(std::this_thread::get_id()) < 0) {
        fObserverLock.unlock();
        return false;
    }
    applyObserverChange(observer, add);
    fObserverLock.unlock();
    return true;
}

void NrMsgPort::applyObserverChange(IDevicePortObserver* observer, bool add)
{
    unsigned index = fObservers.indexOf(observer);
    if (add && index == NrArray<IDevicePortObserver*>::kNotFound)
        fObservers.append(observer); // a list that cannot grow drops it silently
    else if (!add && index != NrArray<IDevicePortObserver*>::kNotFound)
        fObservers.remove(index);
}

void NrMsgPort::addObserver(IDevicePortObserver* observer)
{
    if (changeObserversFromHandler(observer, true))
        return;
    lockWriteAccess();
    // Write access keeps notifying threads out, but observerCount reads the list under the mutex
    // alone, so the change takes the mutex as well.
    fObserverLock.lock();
    applyObserverChange(observer, true);
    fObserverLock.unlock();
    unlockWriteAccess();
}

void NrMsgPort::removeObserver(IDevicePortObserver* observer)
{
    if (changeObserversFromHandler(observer, false))
        return;
    // Write access comes only when no notification is running, so once a removal from outside a
    // handler returns, no call into the observer is still under way.
    lockWriteAccess();
    fObserverLock.lock();
    applyObserverChange(observer, false);
    fObserverLock.unlock();
    unlockWriteAccess();
}

void NrMsgPort::postNotification(const NrString& name, const NrVariant& value)
{
    lockReadAccess();
    // Over a copy, so that a handler may add or remove observers; one removed
    // meanwhile is not called any more.
    std::vector<IDevicePortObserver*> observers;
    fObserverLock.lock();
    for (unsigned i = 0; i < fObservers.count(); ++i)
        observers.push_back(fObservers.get(i));
    fObserverLock.unlock();
    for (IDevicePortObserver* observer : observers) {
        // The mutex is held for the look-up alone: a handler that changes the list or posts again
        // takes it itself.
        fObserverLock.lock();
        bool still = fObservers.indexOf(observer) != NrArray<IDevicePortObserver*>::kNotFound;
        fObserverLock.unlock();
        if (still)
            observer->handlePortNotification(this, name, value);
    }
    unlockReadAccess();
}

unsigned NrMsgPort::observerCount()
{
    fObserverLock.lock();
    unsigned n = fObservers.count();
    fObserverLock.unlock();
    return n;
}
