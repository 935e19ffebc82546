#include "NrMsgPort.h"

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

void NrMsgPort::addObserver(IDevicePortObserver* observer)
{
    lockWriteAccess();
    if (fObservers.indexOf(observer) == NrArray<IDevicePortObserver*>::kNotFound)
        fObservers.append(observer); // a list that cannot grow drops it silently
    unlockWriteAccess();
}

void NrMsgPort::removeObserver(IDevicePortObserver* observer)
{
    lockWriteAccess();
    unsigned index = fObservers.indexOf(observer);
    if (index != NrArray<IDevicePortObserver*>::kNotFound)
        fObservers.remove(index);
    unlockWriteAccess();
}

void NrMsgPort::postNotification(const NrString& name, const NrVariant& value)
{
    lockReadAccess();
    for (unsigned i = 0; i < fObservers.count(); ++i)
        fObservers.get(i)->handlePortNotification(this, name, value);
    unlockReadAccess();
}

unsigned NrMsgPort::observerCount()
{
    lockReadAccess();
    unsigned n = fObservers.count();
    unlockReadAccess();
    return n;
}
