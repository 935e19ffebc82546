#pragma once

// Message ports: how the device library talks to a device, and how the
// device that owns a port follows its life.

#include <atomic>
#include <cstdint>
#include <thread>

#include "NrArray.h"
#include "NrCondition.h"
#include "NrMutex.h"
#include "NrString.h"
#include "NrVariant.h"

enum ePortMode : int32_t {
    kNoMode = 0,
    kUpdateMode = 1,
    kEditorMode = 2,
    kLibrarianMode = 3,
    kDeviceInfoMode = 4,
    kQuarionNotificationMode = 5,
    kHidMode = 6,
    kCySerialMode = 7,
    kCyApiMode = 8,
    kUsbControlEndpointMode = 9,
    kInterposerControlEndpointMode = 10,
    kUsbBulkEndpointMode = 11,
};

enum MessageChannelState : int32_t {
    STOPPED = 0,
    STARTED = 1,
    SYNCHING = 2,
    RUNNING = 3,
    STOPPING = 4,
    FINISHED = 5,
};

// Texts for trace lines only.
const char* MessagePortModeName(ePortMode mode);
const char* MessageChannelStateName(MessageChannelState state);

// USB record of a platform identity (kind 4).
struct NrUSBINFO {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    NrString name;
    uint32_t driverVersion[4] = {0, 0, 0, 0};
    uint32_t locationId = 0;
    NrString name2;
};

// The platform's identity of one device; data is owned by whoever owns the object.
struct NrPlatformObject {
    enum { kKindNone = 0, kKindUsb = 4 };
    int32_t kind = kKindNone;
    void* data = nullptr;

    NrUSBINFO* usbInfo() const { return kind == kKindUsb ? static_cast<NrUSBINFO*>(data) : nullptr; }
};

class IDevicePort;

class IDevicePortObserver {
public:
    virtual ~IDevicePortObserver() {}
    virtual void handlePortNotification(IDevicePort* port, const NrString& name, const NrVariant& value) = 0;
};

class IDevicePort {
public:
    virtual ~IDevicePort() {}
    virtual int open() = 0;
    virtual int close() = 0;
    virtual int read(void* buffer, unsigned long length) = 0;
    virtual int readAll(void* buffer, unsigned long length) = 0;
    virtual int write(const void* buffer, unsigned long length) = 0;
    virtual ePortMode getMode() const = 0;
    virtual int changeMode(ePortMode mode) = 0;
    virtual void* getUnderlyingPort() = 0;
    virtual void addObserver(IDevicePortObserver* observer) = 0;
    virtual void removeObserver(IDevicePortObserver* observer) = 0;
    virtual void postNotification(const NrString& name, const NrVariant& value) = 0;
    virtual unsigned MaxTransferSize() = 0;
};

// Port notification names.
extern const char* const kPortWillOpen;
extern const char* const kPortDidOpen;
extern const char* const kPortWillClose;
extern const char* const kPortDidClose;
extern const char* const kPortWillDestroy;
extern const char* const kPortWillChangePortMode;
extern const char* const kPortDidChangePortMode;

class NrMsgPort : public IDevicePort {
public:
    // Throws eNrException 1 when the observer list cannot be allocated.
    NrMsgPort(ePortMode mode, unsigned maxTransferSize, int heartbeatTimeout, int heartbeatInterval);
    ~NrMsgPort() override;

    NrMsgPort(const NrMsgPort&) = delete;
    NrMsgPort& operator=(const NrMsgPort&) = delete;

    int open() override { return 0; }
    int close() override { return 0; }
    int read(void*, unsigned long) override { return -1; }
    int readAll(void*, unsigned long) override { return -1; }
    int write(const void*, unsigned long) override { return -1; }
    ePortMode getMode() const override { return fMode; }
    int changeMode(ePortMode) override { return -3; }
    void* getUnderlyingPort() override { return nullptr; }
    void addObserver(IDevicePortObserver* observer) override;
    void removeObserver(IDevicePortObserver* observer) override;
    void postNotification(const NrString& name, const NrVariant& value) override;
    unsigned MaxTransferSize() override { return fMaxTransferSize; }

    // Readers/writers lock of the observer list. A thread that already reads
    // may read again (a notification posted from inside a handler) even while
    // a writer waits; otherwise the writer and that reader would wait for each
    // other.
    void lockReadAccess();
    void unlockReadAccess();
    void lockWriteAccess();
    void unlockWriteAccess();

    bool isOpen() const { return fOpen; }
    unsigned observerCount();

protected:
    NrMutex fPortLock;
    NrMutex fObserverLock;
    std::atomic<bool> fOpen; // read without the port lock by read and write
    bool fClosing;
    unsigned fMaxTransferSize;
    int fHeartbeatTimeout;
    int fHeartbeatInterval;
    ePortMode fMode;

private:
    // Threads inside the list as readers, with their nesting depth; guarded
    // by the observer lock.
    struct ReaderEntry {
        std::thread::id thread;
        int depth;
    };
    int findReader(std::thread::id thread) const;
    // From inside a notification: the change made under the observer lock
    // (true), or nothing because this thread is not notifying (false).
    bool changeObserversFromHandler(IDevicePortObserver* observer, bool add);
    void applyObserverChange(IDevicePortObserver* observer, bool add);

    NrArray<IDevicePortObserver*> fObservers;
    int fReaderCount;
    int fWriterCount;
    NrCondition fNoReaders;
    NrCondition fNoWriters;
    NrArray<ReaderEntry> fReaders;
};
