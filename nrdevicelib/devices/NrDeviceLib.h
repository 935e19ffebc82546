#pragma once

// The device library's public interface: handles, notifications, device
// information, and the factory of the one library object.

#include <cstdint>

#include "NrArray.h"
#include "NrBuffer.h"
#include "NrMsgPort.h"
#include "NrString.h"
#include "NrVariant.h"

typedef uint32_t DEVHANDLE;
typedef uint32_t COMPHANDLE;

enum Device_State : int32_t {
    kDeviceStateIdle = 0,
    kDeviceStateConnected = 1,
    kDeviceStateHandshakeSucceeded = 2,
    kDeviceStateUpdateMode = 3,
    kDeviceStateHandshakeFailed = 4,
    kDeviceStateUpdateRequired = 5,
    kDeviceStateUpdateModeFailure = 6,
    kDeviceStateVerifyingEnvironment = 100,
    kDeviceStateEnvironmentVerified = 101,
    kDeviceStateEnvironmentInvalid = 102,
};

enum DeviceSelectionMode : int32_t {};

typedef bool (*NrDeviceSupportCallback)(NrVariant& deviceInfo);

// Result codes that cross the interface.
enum {
    NRERR_DEVLIB_NOT_PROVIDED = -3,
    NRERR_DEVLIB_NO_SUPPORT_CALLBACK = -9000,
    NRERR_DEVLIB_NO_PLATFORM_DATA = -9001,
    NRERR_DEVLIB_UNKNOWN_HANDLE = -9002,
    // The watch thread could not be started or could not watch the bus.
    NRERR_DEVLIB_WATCH_THREAD_FAILED = -9003,
    NRERR_DEVLIB_DEVICE_FORCE_UPDATE = -9100,
    NRERR_DEVLIB_DEVICE_NOT_SUPPORTED = -9102,
    NRERR_DEVLIB_DEVICE_NO_PLATFORM_DATA = -9106,
    NRERR_DEVLIB_DEVICE_CARROW_CPLD_ERROR = -9111,
    NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS = -9113,
    NRERR_DEVLIB_ENVIRONMENT_INVALID = -9114,
    NRERR_DEVLIB_INTERLOCK_HELD = -9115,
    NRERR_DEVLIB_INTERLOCK_FAILED = -9116,
    NRERR_DEVLIB_UPDATER_EXCEPTION = -9208,
};

// Notification names.
extern const NrString DeviceConnect;
extern const NrString DeviceDisconnect;
extern const NrString DeviceVerifyingEnvironment;
extern const NrString DeviceVerifiedEnvironment;
extern const NrString DeviceInvalidEnvironment;
extern const NrString DeviceState;
extern const NrString Device_Bricked;
extern const NrString Device_Force_Update;
extern const NrString DeviceUpdateStarting;
extern const NrString DeviceInterlockHeld;
// The instance interlock could not be made (an unusable data folder); the
// payload is the code (-9116).
extern const NrString DeviceInterlockFailed;
extern const NrString DeviceUpdateStatus;
extern const NrString DeviceUpdateCancelled;
extern const NrString DeviceUpdateFailed;
extern const NrString DeviceUpdateFinished;

// Official device names.
extern const NrString Calvex75_OfficialName;
extern const NrString Calvex150_OfficialName;
extern const NrString Calvex75_150_UsbOfficialName;
extern const NrString CalvexVesk_OfficialName;
extern const NrString CalvexRM90_OfficialName;
extern const NrString Calvex30_OfficialName;
extern const NrString EmbrixFX_OfficialName;
extern const NrString EmbrixAmp_OfficialName;
extern const NrString QuarionFX_OfficialName;
extern const NrString QuarionRack_OfficialName;
extern const NrString QuarionControl_OfficialName;
extern const NrString QuarionControl_MidiName;
extern const NrString TrevoViDEV_OfficialName;
extern const NrString TrevoViDEV_MidiName;

// The client's callback; the library never deletes it.
class INrDeviceLibNotificationDelegate {
public:
    virtual void handleNrDeviceLibNotification(DEVHANDLE device, const NrString& name, const NrVariant& payload,
                                               void* context) = 0;

protected:
    ~INrDeviceLibNotificationDelegate() = default;
};

class INrDeviceLib {
public:
    virtual ~INrDeviceLib() {}

    virtual int initialize(bool, NrDeviceSupportCallback supported) = 0;
    virtual int terminate() = 0;
    // Null removes the delegate; the call returns once no other thread is
    // still inside the previous delegate.
    virtual void setNotificationDelegate(INrDeviceLibNotificationDelegate* delegate, void* context) = 0;
    virtual int connect(DEVHANDLE device) = 0;
    virtual int disconnect() = 0;
    virtual int enterBackground() = 0;
    virtual int enterForeground() = 0;
    virtual void getConnectedDevices(NrArray<unsigned int>& handles) = 0;
    virtual bool isDeviceConnected(DEVHANDLE device) = 0;
    virtual bool isDeviceComposite(DEVHANDLE device) = 0;
    virtual Device_State getDeviceState(DEVHANDLE device) = 0;
    virtual void getDeviceInfo(DEVHANDLE device, NrVariant& info) = 0;
    virtual void getDeviceCompositeInfo(DEVHANDLE device, NrVariant& info) = 0;
    virtual void getDeviceDriverInfo(DEVHANDLE device, NrVariant& info) = 0;
    virtual bool isEnvironmentValid(DEVHANDLE device) = 0;
    virtual void setDeviceSelectionMode(DeviceSelectionMode mode) = 0;
    virtual int preProcessDeviceChange() = 0;
    virtual int setActiveDevice(DEVHANDLE device, bool alreadyLocked) = 0;
    virtual int postProcessDeviceChange() = 0;
    virtual DEVHANDLE getActiveDevice() = 0;
    virtual IDevicePort* getDevicePort(DEVHANDLE device, ePortMode mode) = 0;
    virtual int startUpdate(DEVHANDLE device, NrBuffer& image, NrString& text, void* pointer,
                            COMPHANDLE component) = 0;
    virtual int cancelUpdate(DEVHANDLE device) = 0;
    virtual bool isDeviceCalvex(DEVHANDLE device) = 0;
    virtual bool isDeviceCalvex75(DEVHANDLE device) = 0;
    virtual bool isDeviceCalvex150(DEVHANDLE device) = 0;
    virtual bool isDeviceCalvexRM90(DEVHANDLE device) = 0;
    virtual bool isDeviceCalvexVesk(DEVHANDLE device) = 0;
    virtual bool isDeviceCalvex30(DEVHANDLE device) = 0;
    virtual bool isDeviceOryn(DEVHANDLE device) = 0;
    virtual bool isDeviceOrynFX(DEVHANDLE device) = 0;
    virtual bool isDeviceOrynAmp(DEVHANDLE device) = 0;
    virtual bool isDeviceWireless(DEVHANDLE device) = 0;
};

class NrUsbBackend;

class NrDeviceLib {
public:
    // The one library object: the simulated bus when NORVANE_SIMULATION names
    // a scenario file, else the platform's discovery.
    static INrDeviceLib* CreateDeviceLib();
    // The same, on a bus the caller provides and keeps (tests).
    static INrDeviceLib* CreateDeviceLibOnBackend(NrUsbBackend* backend);
    static INrDeviceLib* SharedDeviceLibInstance();
    static void DestroyDeviceLib(INrDeviceLib* library);
};
