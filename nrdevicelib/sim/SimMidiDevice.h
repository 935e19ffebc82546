#pragma once

// A simulated Trevo ViDEV (USB product 0x5067, MIDI product bytes 11 03) or
// Quarion Control (0x4243, 21 03): a USB device on the simulated bus whose
// MIDI endpoints sit in the simulated MIDI service. It answers the identity
// request with the identity reply and its status reply, and plays the
// device's side of the file dump, decoded here from the frames: header,
// 7-bit data packets with their checksums, wait / acknowledge / negative
// acknowledge / cancel replies and the end of file. It keeps what it took.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NrVariant.h"
#include "SimMidiService.h"
#include "SimUsbDevice.h"

class SimBus;

struct SimMidiDeviceConfig {
    bool answersIdentity = true;
    bool answersStatus = true;
    // The status reply carries the other model's product byte.
    bool statusOfOtherModel = false;
    // File-dump replies carry another product's bytes (the host ignores them).
    bool repliesAsOtherProduct = false;
    // Answers the header and every packet; false: silent through the dump.
    bool handshake = true;
    // Answers the header with WAIT first, then ACK.
    bool waitBeforeHeaderAck = false;
    // Faults at the n-th data packet (counted from 0, resends not counted); -1 none.
    int nakPacket = -1;
    unsigned nakCount = 1;       // NAKs before the ACK at that packet
    int wrongIdPacket = -1;      // ACK with the previous packet's identifier
    int silentPacket = -1;       // no answer
    int cancelPacket = -1;       // CANCEL
    int vanishAtPacket = -1;     // leaves the bus and the MIDI service
    // At the n-th data packet: WAIT, then NAK; WAIT, then ACK; another
    // product's reply, then ACK (-1 none).
    int waitThenNakPacket = -1;
    int waitThenAckPacket = -1;
    int foreignThenAckPacket = -1;
    // Replies are cut into packets of this many bytes (0: whole).
    unsigned splitReplies = 0;
    // The replies to one frame of the host reach it as one delivery (as a
    // device that sends them back to back), rather than one each.
    bool repliesTogether = false;
    std::string firstName = "Norvane M63 bootloader";
    std::string firstVersion = "Version : 1.0.0.0.0";
    std::string secondName = "M63 Firmware application";
    std::string secondVersion = "Version : 1.2.3.4.0";
    // The firmware image's version after a complete dump ("" keeps it).
    std::string versionAfterUpdate = "Version : 1.3.0.0.0";
};

class SimMidiDevice : public SimUsbDevice, private SimMidiPeer, public std::enable_shared_from_this<SimMidiDevice> {
public:
    enum Model { kTrevoViDEV, kQuarionControl };
    static constexpr uint16_t kVendorId = 0x0E41;

    SimMidiDevice(Model model, uint32_t locationId, SimMidiService* service,
                  const SimMidiDeviceConfig& config = SimMidiDeviceConfig());
    ~SimMidiDevice() override;

    SimMidiDevice(const SimMidiDevice&) = delete;
    SimMidiDevice& operator=(const SimMidiDevice&) = delete;

    static uint16_t usbProduct(Model model) { return model == kTrevoViDEV ? 0x5067 : 0x4243; }
    static unsigned char productByte(Model model) { return model == kTrevoViDEV ? 0x11 : 0x21; }
    static const char* midiName(Model model) { return model == kTrevoViDEV ? "TREVO 3" : "QUARION CONTROL"; }

    SimMidiDeviceConfig config();
    void setConfig(const SimMidiDeviceConfig& config);
    // Leaving and returning take the device off and on the bus too (made
    // with make_shared for that).
    void setBus(SimBus* bus);
    void onAddedToBus(SimBus* bus) override { setBus(bus); }
    void onBusClosing() override { setBus(nullptr); }
    void vanish();
    void comeBack();

    // What the device took and saw.
    std::vector<unsigned char> flash();
    std::string fileName();
    bool updateComplete();
    std::vector<std::vector<unsigned char>> framesFromHost();
    unsigned cancelsReceived();
    unsigned dataPackets();
    bool present();

    // Decoders of the device: the 7-bit encoding of a data packet's payload.
    static std::vector<unsigned char> decode7bit(const unsigned char* encoded, unsigned count);

    // {"family": "Trevo" or "QuarionControl", "location", "vendorId",
    // "handshake", "waitBeforeHeaderAck", "firstName", "firstVersion",
    // "secondName", "secondVersion", "versionAfterUpdate", "answersIdentity"}.
    static std::shared_ptr<SimUsbDevice> fromScenario(const NrVariant& entry, NrString* error);
    static void registerScenarioFamily();

private:
    void midiFromHost(const std::vector<unsigned char>& bytes) override;
    void reply(unsigned char opcode, unsigned char packetId, bool otherProduct = false);
    void sendToHost(const std::vector<unsigned char>& bytes);
    void flushToHost();
    // True when the device leaves the bus at this frame.
    bool handleFrame(const std::vector<unsigned char>& f);
    void handleDataPacket(const std::vector<unsigned char>& f);
    void vanishLocked();

    Model fModel;
    SimMidiService* fService; // not owned; outlives the device
    std::mutex fLock;
    SimMidiDeviceConfig fConfig;          // guarded by fLock
    SimBus* fBus;                         // guarded by fLock
    int fEndpoints;                       // guarded by fLock; 0 while gone
    std::vector<std::vector<unsigned char>> fFrames; // guarded by fLock
    std::vector<unsigned char> fReceiving; // guarded by fLock
    std::vector<std::vector<unsigned char>> fOutgoing; // guarded by fLock; replies to the frame in hand
    std::vector<unsigned char> fFlash;     // guarded by fLock
    std::string fFileName;                 // guarded by fLock
    uint32_t fExpected;                    // guarded by fLock
    bool fInDump;                          // guarded by fLock
    bool fComplete;                        // guarded by fLock
    unsigned fAccepted;                    // guarded by fLock; data packets taken
    unsigned fNaksSent;                    // guarded by fLock; at the current packet
    unsigned fCancels;                     // guarded by fLock
};
