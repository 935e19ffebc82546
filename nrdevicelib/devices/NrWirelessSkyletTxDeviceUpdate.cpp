// The Skylet bridge device's transmitter polling, its hardware token and
// its update; identity, ports, chips and status are in
// NrWirelessSkyletTxDevice.cpp.

#include "NrWirelessSkyletTxDevice.h"

#include <chrono>

#include "NrCySerialMsgPort.h"
#include "NrDeviceCenterBase.h"
#include "NrThreadPool.h"
#include "NrTrace.h"
#include "NrUsbControlEndpointMsgPort.h"
#include "NrWirelessSkyletT3UpdateEngine.h"
#include "NrWirelessSkyletTxUpdateEngine.h"
#include "Z8TX.h"

// Teardown runs from the users of the bridge down to what they use: the polling thread first, then
// an update engine, then the ports and chips, and the image copy last. When the engine could not
// be ended the image is left allocated, because that engine still reads from it.
NrWirelessSkyletTxDevice::~NrWirelessSkyletTxDevice()
{
    stopPolling(true);
    // A running engine uses the ports and the image copy: it ends first
    // (on its own thread nothing can wait, and it is left).
    const bool enginesGone = deleteEngines();
    releaseClaim();
    setUpdateInProgress(false);
    disconnectHelper();
    if (!enginesGone)
        _NrTrace("NrWirelessSkyletTxDevice::~NrWirelessSkyletTxDevice() - destroyed on its update thread, engine "
                 "left\n");
    else
        delete pUpdateImage;
    pUpdateImage = nullptr;
}

// ---------------------------------------------------------------- hardware token

bool NrWirelessSkyletTxDevice::takeToken()
{
    // With the default times this is ten tries 250 ms apart, so a token that stays taken costs the
    // caller about 2.5 s before false comes back. Whoever gets true must post the token again on
    // every way out.
    for (unsigned i = 0; i < fTimes.tokenTries; ++i) {
        if (hwToken.wait(0))
            return true;
        NrThreadPool::sleep(fTimes.tokenPauseMs);
    }
    return false;
}

// ---------------------------------------------------------------- polling thread

int NrWirelessSkyletTxDevice::surpriseArrival()
{
    {
        // Three cases are told apart under the lock: already running, told to stop but still in
        // the loop, and gone. Only the last one needs a new thread, so two polling threads never
        // share the loop.
        std::lock_guard<std::mutex> hold(fPollLock);
        if (fZ8ThreadRunning)
            return 0;
        if (fInLoop) {
            // Asked to stop but still inside its loop: it simply goes on.
            fZ8ThreadRunning = true;
            return 0;
        }
    }
    // A thread that left its loop ends without waiting on anything.
    const unsigned old = z8ThreadId.exchange(0);
    if (old)
        NrThreadPool::sharedInstance()->waitForExit(old, NrThreadPool::kWaitForever);
    _NrTrace("NrWirelessSkyletTxDevice::surpriseArrival() environment-- surprise-- starting Z8 thread.\n");
    {
        std::lock_guard<std::mutex> hold(fPollLock);
        // Both flags go up before the thread exists, since the first thing it does is test
        // fZ8ThreadRunning in waitForNextPass; raised later, the flag could be missed and the
        // thread would end at once.
        fZ8ThreadRunning = true;
        fInLoop = true;
    }
    unsigned id = 0;
    bool started = false;
    try {
        started = NrThreadPool::sharedInstance()->create(Z8TxProcess, this, &id);
    } catch (...) {
        started = false;
    }
    if (!started) {
        // Not running, so that a later arrival can start it again.
        std::lock_guard<std::mutex> hold(fPollLock);
        fZ8ThreadRunning = false;
        fInLoop = false;
        return -1;
    }
    z8ThreadId.store(id);
    return 0;
}

// Clears the running flag and wakes the thread from its pause between passes. A pass already under
// way is not cut short. With wait set, the caller must not hold fPortLock, which such a pass may
// need before it can end.
void NrWirelessSkyletTxDevice::stopPolling(bool wait)
{
    bool wasRunning;
    {
        std::lock_guard<std::mutex> hold(fPollLock);
        wasRunning = fZ8ThreadRunning;
        fZ8ThreadRunning = false;
    }
    fPollWake.notify_all();
    if (wasRunning)
        _NrTrace("NrWirelessSkyletTxDevice::surpriseRemoval() environment-- surprise-- stopping Z8 thread.\n");
    if (!wait)
        return;
    // This is done even if the flag was already down: an earlier call with wait false leaves the
    // id behind, and that thread may still be finishing its pass.
    const unsigned id = z8ThreadId.exchange(0);
    if (id)
        NrThreadPool::sharedInstance()->waitForExit(id, NrThreadPool::kWaitForever);
    if (wasRunning)
        _NrTrace("NrWirelessSkyletTxDevice::surpriseRemoval() environment-- surprise-- Z8 thread stopped.\n");
}

void NrWirelessSkyletTxDevice::surpriseRemoval()
{
    // The centre calls this holding its locks: the thread is told to stop
    // and not waited for (it may be inside a client's handler that needs
    // those locks). Its port work ends under the port lock, which
    // disconnectHelper takes before anything goes.
    stopPolling(false);
}

// Unlike surpriseRemoval, this returns only when the thread has ended, so no pass can touch the
// device during deletion.
void NrWirelessSkyletTxDevice::prepareForDeletion()
{
    stopPolling(true);
}

int NrWirelessSkyletTxDevice::Z8TxProcess(void* device)
{
    if (!device)
        return -1;
    return static_cast<NrWirelessSkyletTxDevice*>(device)->handleZ8TxProcess();
}

// Pauses for pollMs or until told to stop, so the first pass also comes one full pause after the
// start. fInLoop falls under the same lock that read the running flag; surpriseArrival therefore
// either revives this thread in time or sees it gone and starts another.
bool NrWirelessSkyletTxDevice::waitForNextPass()
{
    std::unique_lock<std::mutex> hold(fPollLock);
    fPollWake.wait_for(hold, std::chrono::milliseconds(fTimes.pollMs), [this] { return !fZ8ThreadRunning; });
    if (!fZ8ThreadRunning) {
        fInLoop = false;
        return false;
    }
    return true;
}

int NrWirelessSkyletTxDevice::handleZ8TxProcess()
{
    while (waitForNextPass()) {
        int change = pollPass();
        // Outside the token and the port lock: the client may call back.
        if (change != 0 && fCenter)
            fCenter->requestDeviceReEnumeration();
    }
    return 0;
}

// One look at the dock: 1 when a transmitter has newly appeared, -1 when it has gone, 0 for no
// change or a skipped pass. The token is taken before the port lock and given back after it is
// released.
int NrWirelessSkyletTxDevice::pollPass()
{
    if (fWirelessDeviceId.load() != kSkyletT3Receiver)
        return 0;
    if (!fOkForThreadToSearchForTx.load() || getState() == kDeviceStateUpdateRequired) {
        if (!isUpdateInProgress())
            _NrTrace("NrWirelessSkyletTxDevice::handleZ8TxProcess() Z8Tx-- waiting !fOkForThreadToSearchForTx\n");
        return 0;
    }
    // A single try without waiting: a pass that finds the bridge in use is simply dropped, and the
    // next one tries again after the pause.
    if (!hwToken.wait(0)) {
        if (!isUpdateInProgress())
            _NrTrace("NrWirelessSkyletTxDevice::handleZ8TxProcess() Z8Tx-- !hwToken\n");
        return 0;
    }
    _NrTrace("NrWirelessSkyletTxDevice::handleZ8TxProcess() Z8Tx-- got hwToken\n");
    int change = 0;
    {
        std::lock_guard<std::recursive_mutex> ports(fPortLock);
        // Without a chip object this pass only makes the connection and reports no change; the
        // dock is asked in a later pass.
        if (!pZ8Tx) {
            if (connectWithObjHelper(kCySerialMode, kCyApiMode) == 0)
                _NrTrace("NrWirelessSkyletTxDevice::handleZ8TxProcess() Z8Tx-- connection established\n");
            else
                _NrTrace("NrWirelessSkyletTxDevice::handleZ8TxProcess() Z8Tx-- unable to connect\n");
        } else {
            int r = -1;
            // The port lock and the token stay held through these tries and their pauses, so the
            // count is kept small: by default two tries, 500 ms apart.
            for (unsigned i = 0; i < fTimes.pollOpenTries; ++i) {
                if ((r = open()) == 0)
                    break;
                NrThreadPool::sleep(fTimes.pollOpenPauseMs);
            }
            if (r != 0) {
                _NrTrace("NrWirelessSkyletTxDevice::handleZ8TxProcess() Z8Tx-- unable to open\n");
            } else {
                const bool answers = pZ8Tx->Connect(&z8TxChipStatus);
                // Only the edges count. A transmitter that keeps answering, or an empty dock that
                // stays empty, changes nothing and asks for no new enumeration. The change is
                // reported even if reading the transmitter's status fails.
                if (answers && !fZ8TxConnected.load()) {
                    fZ8TxConnected.store(true);
                    getZ8TxStatus();
                    change = 1;
                } else if (!answers && fZ8TxConnected.load()) {
                    fZ8TxConnected.store(false);
                    std::lock_guard<std::mutex> hold(fIdentityLock);
                    // The mark of a failed transmitter update outlives undocking; an ordinary
                    // version text is cleared with the transmitter it described.
                    if (z8TxVersionString != kUpdateRequired)
                        z8TxVersionString = "";
                    z8TxVersion = 0;
                    change = -1;
                }
                close();
            }
        }
    }
    hwToken.post();
    return change;
}

// ---------------------------------------------------------------- update

bool NrWirelessSkyletTxDevice::deleteEngines()
{
    // The second slot is tried only if the first gave way, so false can leave the T3 engine's slot
    // untouched.
    return pTxUpdateEngine.deleteEngine() && pT3UpdateEngine.deleteEngine();
}

// On 0 the token stays with the update, and finishUpdate or abandonUpdate must give it back. Every
// failure after the token was taken returns it here, so the caller has only its claim to release.
int NrWirelessSkyletTxDevice::prepareForUpdating()
{
    if (!takeToken()) {
        _NrTrace("NrWirelessSkyletTxDevice::prepareForUpdating() Z8Tx-- updater unable to grab hwToken\n");
        return NRERR_DEVLIB_INTERLOCK_HELD;
    }
    _NrTrace("NrWirelessSkyletTxDevice::prepareForUpdating() Z8Tx-- updater has hwToken\n");
    disconnect();
    const uint32_t midi = getMidiId();
    if (midi != kTX88MidiId && midi != kT3MidiId) {
        _NrTrace("NrWirelessSkyletTxDevice::prepareForUpdating() update--: unrecognized midiId 0x%x\n", midi);
        hwToken.post();
        return NRERR_DEVLIB_NOT_PROVIDED;
    }
    int result;
    {
        std::lock_guard<std::recursive_mutex> ports(fPortLock);
        result = connectWithObjHelper(kCySerialMode, kCyApiMode);
        if (result == 0)
            result = open();
        if (result != 0) {
            _NrTrace("NrWirelessSkyletTxDevice::prepareForUpdating() update--: unable to put device into update mode, "
                     "response %d\n",
                     result);
            // A bridge sitting in its bootloader offers no serial bridge, yet it can still be
            // updated. So kNoBridge together with product 0x00FA counts as success. If the product
            // last seen was another one, the control endpoint is opened briefly just to ask for
            // it; any other error stays a failure.
            bool bootloader = fBridgeProductId.load() == kBootloaderProductId;
            if (result == NrCySerialMsgPort::kNoBridge && !bootloader && pUsbControlEndpointPort
                && pUsbControlEndpointPort->open() == 0) {
                bootloader = pUsbControlEndpointPort->productId() == kBootloaderProductId;
                pUsbControlEndpointPort->close();
            }
            if (result == NrCySerialMsgPort::kNoBridge && bootloader) {
                _NrTrace("NrWirelessSkyletTxDevice::prepareForUpdating() update--: BRICKED, able to put device into "
                         "update mode\n");
                result = 0;
            }
        } else {
            _NrTrace("NrWirelessSkyletTxDevice::prepareForUpdating() update--: able to put device into update mode\n");
        }
    }
    if (result != 0) {
        // The token goes back with every start that fails.
        disconnectHelper();
        hwToken.post();
        return result;
    }
    changeBridgeState(kDeviceStateUpdateMode, 10);
    if (pCySerialPort)
        pCySerialPort->postNotification(NrString("WillBeginUpdate"), NrVariant());
    return 0;
}

// Returns 1 once the engine has started, and the outcome then arrives through
// firmwareUpdateStateChange; a negative result means nothing runs. Until prepareForUpdating
// succeeds a failure only has the claim to undo; from then on it must go through abandonUpdate,
// which also returns the token and the ports.
int NrWirelessSkyletTxDevice::startUpdate(NrBuffer& image, unsigned int componentHandle)
{
    _NrTrace("update-- NrWirelessSkyletTxDevice::startUpdate() : imageSize %d\n", static_cast<int>(image.size()));
    // A second start is refused before anything of the first is replaced;
    // the update is in progress only once the bridge is in update mode.
    if (!claimUpdate(kClassName))
        return NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS;
    if (!deleteEngines()) {
        releaseClaim();
        return NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS;
    }
    // Without this reset, a last report of 1.0 from the previous update would hold back every
    // report of this one, as 0.05 - 1.0 is below the 0.01 step.
    lastReportedProgress = 0.0f;
    // The previous engine must be gone by now, because it read from the buffer that is replaced
    // here.
    if (!copyUpdateImage(pUpdateImage, image, nullptr)) {
        releaseClaim();
        return -1;
    }
    int result = prepareForUpdating();
    if (result < 0) {
        tracePrepareFailed(kClassName, result);
        releaseClaim();
        return result;
    }
    setUpdateInProgress(true);
    IDevicePort* serial = getPortForMode(kCySerialMode);
    IDevicePort* control = getPortForMode(kCyApiMode);
    if (!serial || !control) {
        traceNoUpdatePort(kClassName);
        return abandonUpdate(-1);
    }
    NrSkyletBridgeUpdateEngine* engine = nullptr;
    const WirelessDeviceId id = fWirelessDeviceId.load();
    if (id == kSkyletT3Receiver) {
        // On a T3, handle 0 is the receiver and 1 the docked transmitter. Handle 1 with an empty
        // dock, or any handle from 2 up, ends with kNoTransmitter.
        if (componentHandle > 1 || (componentHandle == 1 && !fZ8TxConnected.load()))
            return abandonUpdate(kNoTransmitter);
        const uint32_t midi = componentHandle == 0 ? kT3MidiId : kT3TransmitterMidiId;
        updatingComponentMidiId.store(midi);
        pT3UpdateEngine.set(new NrWirelessSkyletT3UpdateEngine(midi));
        // Both T3 components go through the same bridge and addresses; only the logic device
        // differs, the receiver's own or the transmitter's.
        pT3UpdateEngine->initialize(this, i2cAddressA, i2cAddressB, &bridgeChipStatus,
                                    componentHandle == 0 ? pBridgeCpld : pZ8TxCpld, pCypressBridge);
        engine = pT3UpdateEngine.get();
    } else if (id == kSkyletTX88Transmitter) {
        updatingComponentMidiId.store(getMidiId());
        pTxUpdateEngine.set(new NrWirelessSkyletTxUpdateEngine(getMidiId()));
        pTxUpdateEngine->initialize(this, i2cAddressA, i2cAddressB, &bridgeChipStatus, pBridgeCpld, pCypressBridge,
                                    getState() == kDeviceStateUpdateRequired);
        engine = pTxUpdateEngine.get();
    } else {
        return abandonUpdate(-1);
    }
    engine->setTimes(fTimes.engine);
    // The delegate is set before the start, so that the engine's first notices already reach this
    // device.
    engine->setDelegate(this);
    // The engine gets a bare pointer into pUpdateImage, so the copy must stay as it is until that
    // engine has been deleted.
    result = engine->StartUpdate(serial, control, pUpdateImage->data(), static_cast<unsigned long>(pUpdateImage->size()));
    if (result < 0) {
        traceEngineNotStarted(kClassName, result);
        return abandonUpdate(result);
    }
    return 1;
}

// Needs the token to be held by this update, since it posts it. The given result is passed
// through, so callers can return it directly.
int NrWirelessSkyletTxDevice::abandonUpdate(int result)
{
    // No engine runs: the ports go, the token comes back and the device is
    // as before, ready to be read or updated again.
    deleteEngines();
    disconnectHelper();
    updatingComponentMidiId.store(0xFFFFFFFF);
    hwToken.post();
    releaseUpdate();
    return result;
}

int NrWirelessSkyletTxDevice::finishUpdate(bool reread)
{
    disconnectHelper();
    // Waits up to about a second by default for the unit to be back on the centre's connected
    // list, and goes on even if it is not.
    for (unsigned i = 0; i < fTimes.finishTries; ++i) {
        if (fCenter && fCenter->isDeviceOnConnectedList(&fPlatform))
            break;
        NrThreadPool::sleep(fTimes.finishPauseMs);
    }
    // The token goes back before the reread, because a reading of the device is a token user of
    // its own. The component id is cleared only after it.
    hwToken.post();
    int result = 0;
    if (reread)
        result = prepareForDeviceInfo();
    updatingComponentMidiId.store(0xFFFFFFFF);
    releaseUpdate();
    return result;
}

// Marks what the failed update left unusable. For a docked transmitter only its version text
// changes and the receiver keeps its state; otherwise the whole device goes to update required,
// and the client is told if this call made that change.
int NrWirelessSkyletTxDevice::brickDevice()
{
    const WirelessDeviceId id = fWirelessDeviceId.load();
    const uint32_t component = updatingComponentMidiId.load();
    // Only the docked transmitter needs the update; the receiver is fine.
    const bool transmitterOnly = id == kSkyletT3Receiver && component == kT3TransmitterMidiId;
    bool marked;
    bool announce = false;
    {
        // A refresh that found the bootloader may have marked the unit
        // already: its notice goes out before this failure is reported.
        std::unique_lock<std::mutex> hold(fStateNoticeLock);
        // State and notice count are handled under one lock, so a caller that finds the unit
        // marked here also sees that a notice is still on its way and waits for it.
        marked = getState() == kDeviceStateUpdateRequired;
        if (marked)
            fStateNoticeSent.wait(hold, [this] { return fStateNoticesInFlight == 0; });
        else if (!transmitterOnly && (announce = exchangeState(kDeviceStateUpdateRequired, false)))
            ++fStateNoticesInFlight;
    }
    if (transmitterOnly) {
        if (!marked)
            setText(z8TxVersionString, kUpdateRequired);
        return 0;
    }
    if (id == kSkyletT3Receiver) {
        // If no component was chosen yet, the id is still 0xFFFFFFFF: the receiver's version text
        // is kept, though the state is marked all the same.
        if (component == kT3MidiId)
            setText(receiverVersionString, kUpdateRequired);
    } else {
        setText(fFirmwareVersionString, kUpdateRequired);
    }
    if (announce) {
        // Sent without the lock. The count drops only after the notice has gone out, which is what
        // a waiting caller relies on.
        signalState(kDeviceStateUpdateRequired);
        std::lock_guard<std::mutex> hold(fStateNoticeLock);
        if (--fStateNoticesInFlight == 0)
            fStateNoticeSent.notify_all();
    }
    return 0;
}

void NrWirelessSkyletTxDevice::firmwareUpdateStateChange(UpdateEngineState state)
{
    _NrTrace("NrWirelessSkyletTxDevice::firmwareUpdateStateChange(UpdateEngineState %s)\n",
             UpdateEngineStateName(state));
    switch (state) {
    case kUpdateStarted:
        signalClient(DeviceUpdateStarting, NrVariant());
        break;
    case kUpdateCancelled:
    case kUpdateFailed:
        // brickDevice must come before finishUpdate, which resets the component id that
        // brickDevice uses to tell transmitter from receiver. The client hears of the end last,
        // when ports and token have been given back.
        brickDevice();
        finishUpdate(false);
        if (fCenter)
            fCenter->requestDeviceReEnumeration();
        signalClient(state == kUpdateFailed ? DeviceUpdateFailed : DeviceUpdateCancelled, NrVariant());
        break;
    case kUpdateComplete: {
        fOkToGetCpldStatus.store(true);
        const uint32_t component = updatingComponentMidiId.load();
        // Clears the text of the updated component, so that an earlier "Update Required" does not
        // outlast the success; pollPass would otherwise keep it. The reread in finishUpdate
        // follows.
        if (fWirelessDeviceId.load() == kSkyletT3Receiver)
            setText(component == kT3MidiId ? receiverVersionString : z8TxVersionString, "");
        else
            setText(fFirmwareVersionString, "");
        // The mark has to be lifted here, as ordinary state changes do not lift it, and while it
        // stands pollPass skips its work.
        if (getState() == kDeviceStateUpdateRequired)
            unbrickDevice(kDeviceStateIdle);
        finishUpdate(true);
        signalClient(DeviceUpdateFinished, NrVariant());
        break;
    }
    default:
        break;
    }
}

void NrWirelessSkyletTxDevice::firmwareUpdateProgress(float fraction)
{
    // Reports go out in steps of at least 0.01 measured from the last one sent, so small advances
    // add up: after 0.50, 0.505 is dropped and 0.512 is sent. A final 1.0 just after 0.995 is not
    // reported; the end is told by kUpdateComplete.
    if (fraction - lastReportedProgress >= 0.01f) {
        _NrTrace("NrWirelessSkyletTxDevice::firmwareUpdateProgress() %0.2f\n", static_cast<double>(fraction));
        lastReportedProgress = fraction;
        signalClient(DeviceUpdateStatus, NrVariant(fraction));
    }
}
