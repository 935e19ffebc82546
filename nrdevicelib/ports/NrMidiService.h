#pragma once

// What the system MIDI port needs of the platform's MIDI service: a client
// with one input port (connected to a source, its input delivered on the
// service's own thread) and one output port (system-exclusive sent with a
// completion, short events sent at once). The Linux service (the ALSA
// sequencer) and the simulated one implement it.

#include <cstdint>

#include "NrString.h"

class INrMidiPacketReceiver {
public:
    // One packet of MIDI bytes from the connected source, on the service's
    // thread. Never called once the source is disconnected or the input port
    // disposed.
    virtual void midiPacketReceived(const unsigned char* bytes, unsigned count) = 0;

protected:
    ~INrMidiPacketReceiver() = default;
};

class INrMidiSendCompletion {
public:
    // The service has taken (complete) or dropped the bytes of a send; on
    // the service's thread or inside the send itself. Never called once the
    // output port is disposed.
    virtual void midiSendCompleted(bool complete) = 0;

protected:
    ~INrMidiSendCompletion() = default;
};

// Changes of the MIDI setup, as a client's notification procedure gets
// them: the specific change first, then "setup changed" once a batch of
// changes is over.
enum NrMidiNotification : int32_t {
    kNrMidiSetupChanged = 1,
    kNrMidiObjectAdded = 2,
    kNrMidiObjectRemoved = 3,
    kNrMidiPropertyChanged = 4,
    kNrMidiThruConnectionsChanged = 5,
    kNrMidiSerialPortOwnerChanged = 6,
};

// Called on the service's thread, never after the client is deleted.
using NrMidiNotifyProc = void (*)(int32_t notification, void* context);

class NrMidiClient {
public:
    virtual ~NrMidiClient() {}

    virtual unsigned deviceCount() = 0;
    virtual unsigned sourceCount() = 0;
    virtual unsigned destinationCount() = 0;
    // The name of an endpoint's device and the endpoint's own name; false
    // when they cannot be read (the endpoint then has no name).
    virtual bool sourceNames(unsigned index, NrString& device, NrString& endpoint) = 0;
    virtual bool destinationNames(unsigned index, NrString& device, NrString& endpoint) = 0;

    // 0 or a negative result of the service.
    virtual int createInputPort(const char* name, INrMidiPacketReceiver* receiver) = 0;
    virtual int disposeInputPort() = 0;
    virtual int connectSource(unsigned index) = 0;
    virtual int disconnectSource(unsigned index) = 0;
    virtual int createOutputPort(const char* name) = 0;
    virtual int disposeOutputPort() = 0;

    // The service copies the bytes before it returns; the completion follows.
    // Negative when it refuses the send (no completion then).
    virtual int sendSysEx(unsigned destination, const unsigned char* bytes, unsigned count,
                          INrMidiSendCompletion* completion) = 0;
    virtual int sendShort(unsigned destination, const unsigned char* bytes, unsigned count) = 0;
};

class NrMidiService {
public:
    virtual ~NrMidiService() {}

    // Null when no client can be had. notify (may be null) hears of the
    // setup's changes while the client exists.
    virtual NrMidiClient* createClient(const char* name, NrMidiNotifyProc notify, void* context) = 0;
    // Whether the service is there now. A service that was missing is
    // looked for again at each call; the system's service traces its
    // absence once until it appears.
    virtual bool available() = 0;

    // The installed service, or the system's.
    static NrMidiService* current();
    // Borrowed; null restores the system's service.
    static void install(NrMidiService* service);
    static NrMidiService* systemService();
};

// The name by which the port finds an endpoint: the device's name, then ":"
// and the endpoint's own name when that is not empty and differs (the colon
// only after a device name). Each name is cut to 126 bytes, never inside a
// character.
NrString NrMidiEndpointName(const NrString& deviceName, const NrString& endpointName);
