// The Skylet bridge device's identity, ports, chips and status; its
// transmitter polling, hardware token and update are in
// NrWirelessSkyletTxDeviceUpdate.cpp.

#include "NrWirelessSkyletTxDevice.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "NrCySerialMsgPort.h"
#include "NrDeviceCenterBase.h"
#include "NrThreadPool.h"
#include "NrTrace.h"
#include "NrUsbControlEndpointMsgPort.h"
#include "Z8TX.h"

namespace {

NrDevice* createSkylet(NrDeviceCenterBase* center)
{
    return new NrWirelessSkyletTxDevice(center);
}

// Uses the steady clock, so a change of the system time does not distort the durations.
class Elapsed {
public:
    Elapsed() : fStart(std::chrono::steady_clock::now()) {}
    // The format must hold exactly two %d, minutes first and then seconds: 125 s is written as 2
    // and 5.
    void trace(const char* format) const
    {
        long s = static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - fStart).count());
        _NrTrace(format, static_cast<int>(s / 60), static_cast<int>(s % 60));
    }

private:
    std::chrono::steady_clock::time_point fStart;
};

// Returns literals, which stay valid for the life of the program. An unknown id gets the generic
// name, and initProductInfo compares this text with fModel to detect a change.
const char* modelText(WirelessDeviceId id)
{
    switch (id) {
    case kSkyletT3Receiver:
        return "SKYLET T3";
    case kSkyletTX88Transmitter:
        return "SKYLET TX88 Transmitter";
    default:
        return "SKYLET";
    }
}

} // namespace

const NrDeviceClass NrWirelessSkyletTxDevice::kDeviceClass = {"NrWirelessSkyletTxDevice", createSkylet, nullptr,
                                                              false, true};

NrProcessDefaults<NrSkyletTxDeviceTimes> NrWirelessSkyletTxDevice::sDefaults;

// One byte per part, major highest. A letter of 0 is stored as a space, so 1, 4, 2, 0 and 1, 4, 2,
// ' ' both become 0x01040220 and compare equal.
uint32_t NrWirelessSkyletTxDevice::packVersion(const unsigned char version[4])
{
    const unsigned char letter = version[3] ? version[3] : ' ';
    return static_cast<uint32_t>(version[0]) << 24 | static_cast<uint32_t>(version[1]) << 16
           | static_cast<uint32_t>(version[2]) << 8 | letter;
}

// Follows the same letter rule as packVersion: 1, 4, 2, 0 gives "1.04", and the build number
// appears only when there is a letter, as in "1.04.2" followed by its text.
NrString NrWirelessSkyletTxDevice::versionText(const unsigned char version[4])
{
    const unsigned char letter = version[3] ? version[3] : ' ';
    char text[32];
    if (letter == ' ')
        std::snprintf(text, sizeof(text), "%d.%02d", version[0], version[1]);
    else
        std::snprintf(text, sizeof(text), "%d.%02d.%d%s", version[0], version[1], version[2],
                      NrVersionLetter(letter).text());
    return NrString(text);
}

// The port and chip pointers must start as null: connectWithObjHelper creates just those that are
// null, and disconnectHelper deletes whatever is set.
NrWirelessSkyletTxDevice::NrWirelessSkyletTxDevice(NrDeviceCenterBase* center)
    : NrDevice(center), fTimes(defaultTimes()), pCySerialPort(nullptr), pUsbControlEndpointPort(nullptr),
      pUpdateImage(nullptr), lastReportedProgress(0.0f),
      fOkToGetCpldStatus(true), fWirelessDeviceId(kSkyletTX88Transmitter), fOkForThreadToSearchForTx(false),
      i2cAddressA(0), i2cAddressB(0), updatingComponentMidiId(0xFFFFFFFF), receiverVersion(0),
      bridgeChipStatus(), pCypressBridge(nullptr), pBridgeCpld(nullptr), fRefreshCount(0), pZ8Tx(nullptr),
      pZ8TxCpld(nullptr), fZ8TxConnected(false), z8TxChipStatus(), z8TxVersion(0), fBridgeProductId(0),
      fZ8ThreadRunning(false), fInLoop(false), z8ThreadId(0)
{
    fPlatform.kind = NrPlatformObject::kKindUsb;
    // So that initialize always verifies the environment.
    fEnvironmentValid = false;
}

// For the strings guarded by fIdentityLock. The caller must not hold that lock already, since a
// std::mutex cannot be taken twice by one thread.
void NrWirelessSkyletTxDevice::setText(NrString& field, const char* text)
{
    std::lock_guard<std::mutex> hold(fIdentityLock);
    field = text;
}

// Builds a new string from the characters while the lock is held, so the caller can read it later
// without touching the guarded field. The two getters below do the same, and none of them may be
// called with fIdentityLock held.
NrString NrWirelessSkyletTxDevice::receiverVersionText()
{
    std::lock_guard<std::mutex> hold(fIdentityLock);
    return NrString(receiverVersionString.getChars());
}

NrString NrWirelessSkyletTxDevice::transmitterVersionText()
{
    std::lock_guard<std::mutex> hold(fIdentityLock);
    return NrString(z8TxVersionString.getChars());
}

NrString NrWirelessSkyletTxDevice::firmwareVersionText()
{
    std::lock_guard<std::mutex> hold(fIdentityLock);
    return NrString(fFirmwareVersionString.getChars());
}

// ---------------------------------------------------------------- identity

int NrWirelessSkyletTxDevice::initialize(NrPlatformObject* platform, NrDeviceSupportCallback supported)
{
    if (NrDevice::initialize(platform, supported) < 0)
        return NRERR_DEVLIB_DEVICE_NO_PLATFORM_DATA;
    NrUSBINFO* info = fPlatform.usbInfo();
    // Kept apart from the platform record because the bridge can return under its other product
    // id; refreshDeviceInfo then updates this value and not the record. It is 0 when there is no
    // USB data.
    fBridgeProductId.store(info ? info->productId : 0);
    {
        std::lock_guard<std::mutex> hold(fIdentityLock);
        fManufacturer = "Norvane";
        fName = "Unknown";
        fModel = "Unknown";
        fFirmwareVersion = 0;
        fFirmwareVersionString = "Unverified environment";
        z8TxVersionString = "";
        receiverVersionString = "";
    }
    z8TxVersion = 0;
    receiverVersion = 0;
    // A single token, so one thread at a time works with the hardware. It has to exist before
    // prepareForDeviceInfo, which takes it.
    hwToken.init(1);
    // prepareForDeviceInfo reads the bridge only when this flag is set, so it has to be settled
    // first.
    if (!fEnvironmentValid)
        verifyEnvironment();
    int r = prepareForDeviceInfo();
    // Two error codes do not rule the device out: it is still offered to the support callback, and
    // the code is returned to the caller afterwards.
    if (r == 0 || r == NRERR_DEVLIB_DEVICE_CARROW_CPLD_ERROR || r == NrCySerialMsgPort::kNoBridge) {
        NrVariant deviceInfo;
        getDeviceInfo(deviceInfo);
        // Having no callback counts as unsupported.
        if (!fSupportCallback || !fSupportCallback(deviceInfo)) {
            _NrTrace("NrWirelessSkyletTxDevice::initialize() - Unsupported product! %s\n", getName().getChars());
            return NRERR_DEVLIB_DEVICE_NOT_SUPPORTED;
        }
        // The polling thread only for a device the centre keeps: one that is
        // dropped is deleted at once, possibly under the centre's locks.
        if (r >= 0)
            surpriseArrival();
        return r;
    }
    _NrTrace("NrWirelessSkyletTxDevice::initialize() - Unable to obtain deviceInfo from the device\n");
    return r;
}

int NrWirelessSkyletTxDevice::verifyEnvironment()
{
    fEnvironmentValid = true;
    // Lets the search for a transmitter go ahead.
    fOkForThreadToSearchForTx.store(true);
    return 0;
}

// Turns an id into the MIDI id and the three name fields. An id outside the three cases is refused
// with the identity left as it was.
int NrWirelessSkyletTxDevice::initProductInfo(WirelessDeviceId id)
{
    uint32_t midi;
    switch (id) {
    case kSkyletT3Receiver:
        midi = kT3MidiId;
        break;
    case kSkyletTX88Transmitter:
        midi = kTX88MidiId;
        break;
    case kSkyletUnknown:
        // The identity from before the bridge entered its bootloader stays.
        if (getState() == kDeviceStateUpdateRequired)
            return 0;
        midi = kGenericMidiId;
        break;
    default:
        return NRERR_DEVLIB_DEVICE_NOT_SUPPORTED;
    }
    std::lock_guard<std::mutex> hold(fIdentityLock);
    // Written only when it changes.
    if (fMidiId == midi && fModel == modelText(id))
        return 0;
    fMidiId = midi;
    fModel = modelText(id);
    fName = fModel.getChars();
    fOfficialName = fModel.getChars();
    return 0;
}

// Finds out which product the bridge is in from byte 5 of its user flash, and sets the wireless id
// and the identity from it. Anything but 0 makes prepareForDeviceInfo try again, up to its limit.
int NrWirelessSkyletTxDevice::verifyUserFlash()
{
    if (!pUsbControlEndpointPort || !pCypressBridge)
        return NRERR_DEVLIB_DEVICE_NOT_SUPPORTED;
    // Both ports are closed first, so that the control endpoint is opened afresh for this read and
    // the serial port is not in use meanwhile.
    if (pCySerialPort)
        pCySerialPort->close();
    pUsbControlEndpointPort->close();
    int r = pUsbControlEndpointPort->open();
    if (r < 0)
        return r;
    unsigned char flash[8] = {};
    int result = 0;
    if (!pCypressBridge->ReadUserFlash(flash, sizeof(flash))) {
        result = NRERR_DEVLIB_DEVICE_NOT_SUPPORTED;
    } else if (flash[5] == kSkyletT3Receiver) {
        // The identity has just become that of the T3, so the support callback is asked again with
        // the new information. A transmitter is not asked about a second time here.
        fWirelessDeviceId.store(kSkyletT3Receiver);
        initProductInfo(kSkyletT3Receiver);
        NrVariant deviceInfo;
        getDeviceInfo(deviceInfo);
        if (!fSupportCallback || !fSupportCallback(deviceInfo))
            result = NRERR_DEVLIB_DEVICE_NOT_SUPPORTED;
    } else if (flash[5] == kSkyletTX88Transmitter) {
        fWirelessDeviceId.store(kSkyletTX88Transmitter);
        initProductInfo(kSkyletTX88Transmitter);
    } else {
        _NrTrace("NrWirelessSkyletTxDevice::verifyUserFlash() - user flash id (0x%x) unexpected\n", flash[5]);
        result = kUnexpectedUserFlash;
    }
    // Reached by each outcome of the read, so the control port is closed again even when the flash
    // was not understood.
    pUsbControlEndpointPort->close();
    return result;
}

// Takes neither the hardware token nor fPortLock itself; prepareForDeviceInfo and getStatus hold
// both around the call. It uses the ports one after the other: the control endpoint for the
// bridge's version, then the serial port for the CPLD.
int NrWirelessSkyletTxDevice::getTxStatus()
{
    _NrTrace("############################################################## getTxStatus(fOkToGetCpldStatus - %s)\n",
             fOkToGetCpldStatus.load() ? "true" : "false");
    if (!pCySerialPort || !pUsbControlEndpointPort || !pCypressBridge || !pBridgeCpld)
        return -1;
    pCySerialPort->close();
    pUsbControlEndpointPort->close();
    int r = pUsbControlEndpointPort->open();
    if (r < 0)
        return r;
    unsigned char version[4] = {};
    r = pUsbControlEndpointPort->ControlRequest(0xB0, kNrUsbRequestTypeVendor, kNrUsbDirectionDeviceToHost,
                                                kNrUsbRecipientDevice, 0, 0, version, sizeof(version));
    if (r != 0)
        return r;
    pCySerialPort->close();
    pUsbControlEndpointPort->close();
    // With the flag off, the version fields stay as they are and the call still counts as a
    // success, because the bridge itself has answered.
    if (!fOkToGetCpldStatus.load()) {
        _NrTrace("######################################## NrWirelessSkyletTxDevice::getTxStatus() : skipping CPLD "
                 "status\n");
        return 0;
    }
    r = pCySerialPort->open();
    if (r < 0)
        return -1;
    // Gives the CPLD time between the opening of the serial port and the first read.
    NrThreadPool::sleep(fTimes.cpldSettleMs);
    if (!pBridgeCpld->Version_Info(&bridgeChipStatus)) {
        // Remembers the failure, so later calls here and in getZ8TxStatus skip the CPLD as long as
        // the flag stays off.
        fOkToGetCpldStatus.store(false);
        _NrTrace("###################################### NrWirelessSkyletTxDevice::getTxStatus() : noting ## "
                 "NRERR_DEVLIB_DEVICE_CARROW_CPLD_ERROR ##\n");
        return NRERR_DEVLIB_DEVICE_CARROW_CPLD_ERROR;
    }
    // The product decides which version is shown. A T3 reports the CPLD version as its receiver
    // version and clears the device's own firmware fields; a TX88 reports the four bytes from the
    // control request.
    if (fWirelessDeviceId.load() == kSkyletT3Receiver) {
        std::lock_guard<std::mutex> hold(fIdentityLock);
        fFirmwareVersion = 0;
        fFirmwareVersionString = "";
        receiverVersion = packVersion(bridgeChipStatus.cpldVersion);
        receiverVersionString = versionText(bridgeChipStatus.cpldVersion);
    } else if (fWirelessDeviceId.load() == kSkyletTX88Transmitter) {
        std::lock_guard<std::mutex> hold(fIdentityLock);
        fFirmwareVersion = packVersion(version);
        fFirmwareVersionString = versionText(version);
    } else {
        return NRERR_DEVLIB_DEVICE_CARROW_CPLD_ERROR;
    }
    return r;
}

// Reads the version of the docked transmitter's CPLD. Like getTxStatus it leaves the locking to
// its caller and starts by closing both ports.
int NrWirelessSkyletTxDevice::getZ8TxStatus()
{
    _NrTrace("############################################################## getZ8TxStatus(fOkToGetCpldStatus - "
             "%s)\n",
             fOkToGetCpldStatus.load() ? "true" : "false");
    if (!pCySerialPort || !pUsbControlEndpointPort || !pZ8TxCpld)
        return -1;
    pCySerialPort->close();
    pUsbControlEndpointPort->close();
    // A transmitter already marked as needing an update is not read, so the mark is not replaced
    // by a version.
    if (!fOkToGetCpldStatus.load() || transmitterVersionText() == kUpdateRequired) {
        _NrTrace("######################################## NrWirelessSkyletTxDevice::getZ8TxStatus() : skipping CPLD "
                 "status\n");
        return 0;
    }
    int r = pCySerialPort->open();
    if (r < 0)
        return -1;
    // When the chip does not report a verified program, its version bytes are set to 0, 0, 0 and a
    // space in the chip record. The version number and text kept by the device are not touched.
    if (!pZ8TxCpld->Program_Verified_Status(&z8TxChipStatus)) {
        const unsigned char unprogrammed[4] = {0, 0, 0, ' '};
        std::memcpy(z8TxChipStatus.cpldVersion, unprogrammed, 4);
    } else if (pZ8TxCpld->Version_Info(&z8TxChipStatus)) {
        std::lock_guard<std::mutex> hold(fIdentityLock);
        // Number and text are written under one hold of the lock, so that they describe the same
        // version.
        z8TxVersion = packVersion(z8TxChipStatus.cpldVersion);
        z8TxVersionString = versionText(z8TxChipStatus.cpldVersion);
    } else {
        _NrTrace("###################################### NrWirelessSkyletTxDevice::getZ8TxStatus() : noting ## "
                 "NRERR_DEVLIB_DEVICE_CARROW_CPLD_ERROR ##\n");
    }
    return r;
}

// Goes from the token through the port lock, connecting, opening, the user flash and the CPLD to
// the status, each step depending on the one before. The ports are closed at the end but not
// deleted, so a later call finds them and skips the connecting.
int NrWirelessSkyletTxDevice::prepareForDeviceInfo()
{
    Elapsed elapsed;
    _NrTrace("############################################################## prepareForDeviceInfo()\n");
    int result = 0;
    NrUSBINFO* info = fPlatform.usbInfo();
    // Taken from the stored id and not from the platform record, which may still show the bridge's
    // other mode.
    const uint16_t product = fBridgeProductId.load();
    if (!info) {
        result = NRERR_DEVLIB_NO_PLATFORM_DATA;
    } else {
        {
            std::lock_guard<std::mutex> hold(fIdentityLock);
            fManufacturer = "Norvane";
        }
        if (product != kNormalProductId && product != kBootloaderProductId) {
            result = NRERR_DEVLIB_DEVICE_NOT_SUPPORTED;
        } else {
            // A bridge in its bootloader is not read (it has no serial port)
            // and shows the generic identity; one that is read keeps the
            // identity it has until its user flash tells.
            const bool read = product == kNormalProductId && fEnvironmentValid;
            // A T3 or TX88 identity survives a new read until the user flash is known; otherwise
            // the generic one is shown meanwhile.
            const uint32_t known = getMidiId();
            if (!read || (known != kT3MidiId && known != kTX88MidiId))
                initProductInfo(kSkyletUnknown);
            if (read) {
                // The token is taken before fPortLock here, in getStatus and in isZ8TxConnected.
                // Keep that order: two threads taking them in opposite orders could block each
                // other.
                if (!takeToken()) {
                    _NrTrace("NrWirelessSkyletTxDevice::prepareForDeviceInfo() Z8TX-- Unable to obtain hwToken\n");
                    result = NRERR_DEVLIB_INTERLOCK_HELD;
                } else {
                    std::lock_guard<std::recursive_mutex> ports(fPortLock);
                    result = pCySerialPort ? 0 : connectWithObjHelper(kCySerialMode, kCyApiMode);
                    elapsed.trace("prepareDeviceInfo()-- duration: connectWithObjHelper %d minutes, %d seconds\n");
                    if (result < 0) {
                        _NrTrace("NrWirelessSkyletTxDevice::prepareForDeviceInfo() unable to connect\n");
                    } else {
                        // Up to openTries attempts with a pause after each failure; the last
                        // result is the one that counts. The loop for the user flash below works
                        // in the same way.
                        for (unsigned i = 0; i < fTimes.openTries; ++i) {
                            result = open();
                            if (result >= 0)
                                break;
                            NrThreadPool::sleep(fTimes.openPauseMs);
                        }
                        elapsed.trace("prepareDeviceInfo()-- duration: open %d minutes, %d seconds\n");
                        if (result < 0) {
                            _NrTrace("deviceInfo-- open failed\n");
                        } else {
                            for (unsigned i = 0; i < fTimes.userFlashTries; ++i) {
                                result = verifyUserFlash();
                                elapsed.trace("prepareDeviceInfo()-- duration: verifyUserFlash %d minutes, %d "
                                              "seconds\n");
                                if (result == 0)
                                    break;
                                NrThreadPool::sleep(fTimes.userFlashPauseMs);
                            }
                            // The CPLD object was first initialised in connectWithObjHelper,
                            // before this read of the user flash. Now that the id is known it is
                            // initialised again with the right one.
                            if (result == 0)
                                result = pBridgeCpld->initialize(fWirelessDeviceId.load(), pCypressBridge,
                                                                 i2cAddressA, i2cAddressB);
                            if (result != 0) {
                                _NrTrace("deviceInfo-- open failed\n");
                            } else if (getTxStatus() != 0) {
                                elapsed.trace("prepareDeviceInfo()-- duration: getStatus %d minutes, %d seconds\n");
                                // A failed status read shows up as a state and not as an error:
                                // result stays 0, so the device is still listed and can be offered
                                // an update.
                                changeBridgeState(kDeviceStateUpdateRequired, 100);
                            } else {
                                // Just the T3 is checked for a docked transmitter.
                                if (fWirelessDeviceId.load() == kSkyletT3Receiver)
                                    checkDockedTransmitter();
                                elapsed.trace("prepareDeviceInfo()-- duration: getStatus %d minutes, %d seconds\n");
                                traceDeviceInfo();
                            }
                        }
                        _NrTrace("deviceInfo-- calling close()\n");
                        close();
                    }
                    // No path between taking the token and this line returns early. A new return
                    // in between would have to give the token back, or later calls could not get
                    // it.
                    hwToken.post();
                }
            }
        }
    }
    elapsed.trace("prepareDeviceInfo()-- duration: %d minutes, %d seconds\n");
    // The mark goes into the field that the product shows as its version: the receiver's text for
    // a T3, the firmware text otherwise. It is written after the read so that it replaces any
    // "Unknown" set by refreshDeviceInfo.
    if (getState() == kDeviceStateUpdateRequired) {
        if (fWirelessDeviceId.load() == kSkyletT3Receiver)
            setText(receiverVersionString, kUpdateRequired);
        else
            setText(fFirmwareVersionString, kUpdateRequired);
    }
    return result;
}

int NrWirelessSkyletTxDevice::refreshDeviceInfo(NrPlatformObject* platform)
{
    _NrTrace("############################################################## refreshDeviceInfo()\n");
    // The bridge may have come back under its other product id.
    NrUSBINFO* offered = platform ? platform->usbInfo() : nullptr;
    NrUSBINFO* own = fPlatform.usbInfo();
    // The location must agree, so that the product id of another bridge is not taken over.
    if (offered && own && offered->locationId == own->locationId)
        fBridgeProductId.store(offered->productId);
    int result = 0;
    // During an update the new product id is still noted, but the texts and the identity stay as
    // they are and the hardware is left to the update.
    if (!isUpdateInProgress()) {
        setText(fFirmwareVersionString, "Unknown");
        // A receiver or transmitter already marked as needing an update keeps its mark; the
        // firmware text above is reset without such a test.
        if (receiverVersionText() != kUpdateRequired)
            setText(receiverVersionString, "Unknown");
        if (transmitterVersionText() != kUpdateRequired)
            setText(z8TxVersionString, "Unknown");
        result = prepareForDeviceInfo();
    }
    // Counts each call, including those during an update and those whose read failed.
    fRefreshCount.fetch_add(1);
    return result;
}

// ---------------------------------------------------------------- ports and chips

int NrWirelessSkyletTxDevice::connectWithObjHelper(ePortMode serialMode, ePortMode controlMode)
{
    // Creates what is missing and keeps what exists, so repeated calls are allowed. kNoMode leaves
    // out the port in question; the chips are then given whatever port pointer there is, which may
    // be null.
    std::lock_guard<std::recursive_mutex> ports(fPortLock);
    const uint32_t midi = getMidiId();
    // The addresses must be set before the objects below are initialised with them.
    if (midi == kTX88MidiId || midi == kT3MidiId || midi == kGenericMidiId) {
        i2cAddressA = 0x80;
        i2cAddressB = 0x82;
    }
    NrUSBINFO* info = fPlatform.usbInfo();
    if (serialMode != kNoMode && !pCySerialPort) {
        pCySerialPort = new NrCySerialMsgPort(&fPlatform, serialMode, &bridgeChipStatus, info ? info->vendorId : 0,
                                              info ? info->productId : 0);
        int r = pCySerialPort->initialize(i2cAddressA, i2cAddressB);
        // Added before the result is tested, so the port has its observer even if this call
        // returns an error and the port is kept.
        pCySerialPort->addObserver(this);
        if (r < 0)
            return r;
    }
    if (controlMode != kNoMode && !pUsbControlEndpointPort) {
        pUsbControlEndpointPort = new NrUsbControlEndpointMsgPort(&fPlatform, controlMode,
                                                                  static_cast<int>(fHeartbeatTimeout),
                                                                  static_cast<int>(fHeartbeatInterval));
        // The same bridge under its other product id, at the same location.
        const uint16_t own = info ? info->productId : kNormalProductId;
        pUsbControlEndpointPort->setAlternateProductId(own == kNormalProductId ? kBootloaderProductId
                                                                                : kNormalProductId);
        pUsbControlEndpointPort->addObserver(this);
    }
    int r = 0;
    // Order matters from here on: the bridge uses the two ports, its CPLD and the Z8TX use the
    // bridge, and the transmitter's CPLD uses the Z8TX.
    if (!pCypressBridge) {
        pCypressBridge = new CYPRESS_BRIDGE;
        pCypressBridge->setTimes(fTimes.bridge);
        if ((r = pCypressBridge->initialize(pCySerialPort, pUsbControlEndpointPort, i2cAddressA, i2cAddressB)) < 0)
            return r;
    }
    if (!pBridgeCpld) {
        pBridgeCpld = new MACHXO2_I2C;
        pBridgeCpld->setTiming(fTimes.cpld);
        if ((r = pBridgeCpld->initialize(fWirelessDeviceId.load(), pCypressBridge, i2cAddressA, i2cAddressB)) < 0)
            return r;
    }
    if (!pZ8Tx) {
        pZ8Tx = new Z8TX;
        if ((r = pZ8Tx->initialize(pCypressBridge, i2cAddressA, i2cAddressB)) < 0)
            return r;
    }
    // The same class as pBridgeCpld, but reached through pZ8Tx, so it addresses the chip in the
    // transmitter and not the one beside the bridge.
    if (!pZ8TxCpld) {
        pZ8TxCpld = new MACHXO2_I2C;
        pZ8TxCpld->setTiming(fTimes.cpld);
        if ((r = pZ8TxCpld->initialize(fWirelessDeviceId.load(), pZ8Tx, i2cAddressA, i2cAddressB)) < 0)
            return r;
    }
    return 0;
}

// The argument is not used. With kNoMode for both, no port is created here; prepareForDeviceInfo
// creates them when it reads the bridge.
int NrWirelessSkyletTxDevice::connectWithObj(NrPlatformObject*)
{
    fOpened = false;
    int r = connectWithObjHelper(kNoMode, kNoMode);
    if (r == 0)
        changeBridgeState(kDeviceStateConnected, 0);
    return r;
}

// Returns 0 even when an update keeps the ports in place, so the result does not tell whether
// anything was released.
int NrWirelessSkyletTxDevice::disconnect()
{
    if (!isUpdateInProgress())
        disconnectHelper();
    return 0;
}

// Tears down without asking about an update; disconnect makes that check first.
int NrWirelessSkyletTxDevice::disconnectHelper()
{
    // Closes the ports while they still exist, and resets fOpened so that the next open does real
    // work.
    close();
    {
        std::lock_guard<std::recursive_mutex> ports(fPortLock);
        delete pZ8Tx;
        pZ8Tx = nullptr;
        delete pZ8TxCpld;
        pZ8TxCpld = nullptr;
        // Goes before the two ports, which it was given at initialisation.
        delete pCypressBridge;
        pCypressBridge = nullptr;
        delete pBridgeCpld;
        pBridgeCpld = nullptr;
        delete pCySerialPort;
        pCySerialPort = nullptr;
        delete pUsbControlEndpointPort;
        pUsbControlEndpointPort = nullptr;
    }
    // Outside the block above, so this function has released its hold on fPortLock before the
    // client is told.
    changeBridgeState(kDeviceStateIdle, 8);
    return 0;
}

// Asks the hardware whether a transmitter is docked and, if so, reads its version. Without a Z8TX
// object the last known answer stands. After undocking, the old version remains stored, but
// getDeviceCompositeInfo leaves the transmitter out.
void NrWirelessSkyletTxDevice::checkDockedTransmitter()
{
    bool docked = pZ8Tx ? pZ8Tx->Connect(&z8TxChipStatus) : fZ8TxConnected.load();
    if (docked) {
        fZ8TxConnected.store(true);
        _NrTrace("Z8_TX appears to be connected\n");
        getZ8TxStatus();
    } else {
        fZ8TxConnected.store(false);
        _NrTrace("Z8_TX not connected\n");
    }
}

int NrWirelessSkyletTxDevice::getStatus()
{
    if (!takeToken())
        return NRERR_DEVLIB_INTERLOCK_HELD;
    int r;
    {
        std::lock_guard<std::recursive_mutex> ports(fPortLock);
        r = getTxStatus();
        // The transmitter is looked for only after the bridge itself has answered.
        if (r == 0 && fWirelessDeviceId.load() == kSkyletT3Receiver)
            checkDockedTransmitter();
        // The reads open the ports themselves; an unopened device keeps them closed.
        if (!fOpened) {
            if (pCySerialPort)
                pCySerialPort->close();
            if (pUsbControlEndpointPort)
                pUsbControlEndpointPort->close();
        }
    }
    // Given back after the inner block has released fPortLock, so the next holder of the token
    // does not have to wait for that lock.
    hwToken.post();
    return r;
}

// Asks the hardware when it can, and otherwise gives the last known answer: when the token cannot
// be had, or when the objects do not exist. The stored flag is not updated here.
bool NrWirelessSkyletTxDevice::isZ8TxConnected()
{
    if (fWirelessDeviceId.load() != kSkyletT3Receiver)
        return false;
    if (!takeToken())
        return fZ8TxConnected.load();
    bool docked;
    {
        std::lock_guard<std::recursive_mutex> ports(fPortLock);
        if (!pZ8Tx || !pCySerialPort) {
            docked = fZ8TxConnected.load();
        } else {
            // Remembers whether the port was open, so that it is left as it was found: opened just
            // for this question, it is closed again.
            const bool wasOpen = pCySerialPort->isOpen();
            docked = (wasOpen || pCySerialPort->open() >= 0) && pZ8Tx->Connect(&z8TxChipStatus);
            if (!wasOpen)
                pCySerialPort->close();
        }
    }
    hwToken.post();
    return docked;
}

uint32_t NrWirelessSkyletTxDevice::AssignI2cAddress()
{
    // Other ids leave the addresses unchanged. The id is returned as it is, without the masking
    // that the T5 and T6 class applies.
    const uint32_t id = getMidiId();
    if (id == kTX88MidiId || id == kT3MidiId || id == kGenericMidiId) {
        std::lock_guard<std::recursive_mutex> ports(fPortLock);
        i2cAddressA = 0x80;
        i2cAddressB = 0x82;
    }
    return id;
}

int NrWirelessSkyletTxDevice::openHelper()
{
    // The port lock still guards the ports' life.
    std::lock_guard<std::recursive_mutex> ports(fPortLock);
    // The serial port decides first: a negative result is a failure at once. A positive one fails
    // only if there is no control port. So 2 with a control port gives 0, and 2 without one gives
    // 2.
    int serial = 0;
    if (pCySerialPort) {
        serial = pCySerialPort->open();
        if (serial != 0)
            _NrTrace("NrWirelessSkyletTxDevice::openHelper() - pCySerialPort failed to open, response = %d\n", serial);
        if (serial < 0) {
            _NrTrace("device was not able to open msg port(s)\n");
            return serial;
        }
    }
    if (pUsbControlEndpointPort) {
        // A failure here is traced but not returned, so the device can count as open with just its
        // serial port.
        int r = pUsbControlEndpointPort->open();
        if (r != 0)
            _NrTrace("NrWirelessSkyletTxDevice::openHelper() - pUsbControlEndpointPort failed to open, response = "
                     "%d\n",
                     r);
    } else if (serial > 0) {
        _NrTrace("device was not able to open msg port(s)\n");
        return serial;
    }
    return 0;
}

// For callers that already hold fPortLock, which also guards fOpened here. The flag is set only on
// success, so a failed open can be repeated.
int NrWirelessSkyletTxDevice::openLocked()
{
    if (fOpened)
        return 0;
    const int r = openHelper();
    if (r != 0)
        return r;
    fOpened = true;
    return 0;
}

int NrWirelessSkyletTxDevice::open()
{
    std::lock_guard<std::recursive_mutex> ports(fPortLock);
    return openLocked();
}

int NrWirelessSkyletTxDevice::close()
{
    _NrTrace("NrWirelessSkyletTxDevice::close() close--\n");
    std::lock_guard<std::recursive_mutex> ports(fPortLock);
    // Ports opened directly by a status read, with fOpened still false, are not closed here;
    // getStatus closes those itself.
    if (fOpened) {
        if (pCySerialPort)
            pCySerialPort->close();
        if (pUsbControlEndpointPort)
            pUsbControlEndpointPort->close();
        fOpened = false;
    }
    return 0;
}

IDevicePort* NrWirelessSkyletTxDevice::getPortForMode(ePortMode mode)
{
    // Guards the lookup only. The pointer stays valid until disconnectHelper deletes the port, so
    // longer use needs the lock around it.
    std::lock_guard<std::recursive_mutex> ports(fPortLock);
    if (mode == kCySerialMode)
        return pCySerialPort;
    // Both modes lead to the same port object.
    if (mode == kCyApiMode || mode == kUsbControlEndpointMode)
        return pUsbControlEndpointPort;
    return nullptr;
}

// Besides an ordinary match, accepts the same bridge after a change of mode. A bridge known under
// its normal id that returns under the bootloader id at the same location matches; one at another
// location does not.
bool NrWirelessSkyletTxDevice::matchesObj(NrPlatformObject* other)
{
    if (!other)
        return false;
    if (NrDevice::matchesObj(other)) {
        _NrTrace("NrWirelessSkyletTxDevice::matchesObj() matches-- base class matched\n");
        return true;
    }
    NrUSBINFO* right = other->usbInfo();
    NrUSBINFO* left = fPlatform.usbInfo();
    // Both sides must carry the vendor id, since the product ids mean nothing under another
    // vendor.
    if (!right || !left || right->vendorId != kVendorId || left->vendorId != kVendorId)
        return false;
    if (right->productId != kNormalProductId && right->productId != kBootloaderProductId)
        return false;
    // The same bridge in its other mode, at the same USB location; another
    // bridge is another device. The record is not changed here: the device
    // takes the new product id when the centre reads it again.
    if (right->locationId != left->locationId)
        return false;
    _NrTrace("NrWirelessSkyletTxDevice::matchesObj() matches-- right hand %s mode\n",
             right->productId == kBootloaderProductId ? "bootloader" : "normal");
    return true;
}

bool NrWirelessSkyletTxDevice::isDeviceWireless()
{
    NrUSBINFO* info = fPlatform.usbInfo();
    // The record serves only to show that there is a device; the id comes from the stored value,
    // which follows a change of mode.
    const uint16_t product = fBridgeProductId.load();
    return info && (product == kNormalProductId || product == kBootloaderProductId);
}

bool NrWirelessSkyletTxDevice::isDeviceComposite()
{
    return fWirelessDeviceId.load() == kSkyletT3Receiver;
}

void NrWirelessSkyletTxDevice::handlePortNotification(IDevicePort*, const NrString& name, const NrVariant&)
{
    _NrTrace("NrWirelessSkyletTxDevice::handlePortNotification() -- %s\n", name.getChars());
}

// Changes the state and tells the client, counting the notices on their way. The count lets
// another thread wait on fStateNoticeSent until none is being delivered.
void NrWirelessSkyletTxDevice::changeBridgeState(Device_State state, int tracker)
{
    // Read before the lock and used just for the trace.
    const Device_State old = getState();
    {
        // The state change and the count happen under one lock, so a waiter cannot see the new
        // state without the notice that belongs to it. If exchangeState declines, no notice is
        // sent.
        std::lock_guard<std::mutex> hold(fStateNoticeLock);
        if (!exchangeState(state, true))
            return;
        ++fStateNoticesInFlight;
    }
    _NrTrace("Device %s changing state (tracker %d) from %d to %d\n", getName().getChars(), tracker,
             static_cast<int>(old), static_cast<int>(state));
    // Called with fStateNoticeLock released, so the client may cause another state change from
    // inside its callback without blocking on it.
    signalState(state);
    std::lock_guard<std::mutex> hold(fStateNoticeLock);
    // Several notices can overlap; waiters are woken by the last one to finish.
    if (--fStateNoticesInFlight == 0)
        fStateNoticeSent.notify_all();
}

// Lists a T3 as separate components: handle 0 is the receiver and handle 1 the docked transmitter.
// Other products use the base class's answer.
void NrWirelessSkyletTxDevice::getDeviceCompositeInfo(NrVariant& info)
{
    _NrTrace("NrWirelessSkyletTxDevice::getDeviceCompositeInfo()\n");
    if (fWirelessDeviceId.load() != kSkyletT3Receiver) {
        NrDevice::getDeviceCompositeInfo(info);
        return;
    }
    // An array handed in by the caller is kept and added to; anything else is replaced by an empty
    // array.
    if (info.getType() != kNrVariantArray)
        info.initAsArray();
    // Held until the end, so each version number and its text come from the same reading.
    std::lock_guard<std::mutex> hold(fIdentityLock);
    NrVariant receiver;
    receiver.initAsDictionary();
    receiver["ComponentHandle"] = NrVariant(static_cast<int32_t>(0));
    receiver["ComponentMidiId"] = NrVariant(static_cast<uint32_t>(kT3MidiId));
    receiver["ComponentName"] = NrVariant(NrString("SKYLET T3 Receiver"));
    receiver["ComponentVersion"] = NrVariant(static_cast<uint32_t>(receiverVersion));
    receiver["ComponentVersionString"] = NrVariant(receiverVersionString);
    info.append(receiver);
    // The transmitter is left out while the bridge needs an update, even if it was last seen
    // docked.
    if (fZ8TxConnected.load() && getState() != kDeviceStateUpdateRequired) {
        NrVariant transmitter;
        transmitter.initAsDictionary();
        transmitter["ComponentHandle"] = NrVariant(static_cast<int32_t>(1));
        transmitter["ComponentMidiId"] = NrVariant(static_cast<uint32_t>(kT3TransmitterMidiId));
        transmitter["ComponentName"] = NrVariant(NrString("SKYLET T3 Transmitter"));
        transmitter["ComponentVersion"] = NrVariant(static_cast<uint32_t>(z8TxVersion));
        transmitter["ComponentVersionString"] = NrVariant(z8TxVersionString);
        info.append(transmitter);
    }
}
