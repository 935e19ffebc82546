// The system MIDI service on Linux: the ALSA sequencer. One sequencer
// client per MIDI client, with one input and one output port, and a port
// of its own, hidden from others, for the system client's announcements.
// Endpoints are the ports of the other clients: a source is a port others
// may read from, a destination one they may write to; the client's name
// stands for the device's name and the port's for the endpoint's.

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NrMidiService_Linux.h"
#include "NrTrace.h"

// Client "Synth" gives the prefix "Synth MIDI ". Port "Synth MIDI 12" has only digits after it and
// yields an empty name, while "Synth MIDI Out" is kept whole. "Synth MIDI " with nothing after it
// is kept too, as the port must be longer than the prefix.
NrString NrMidiAlsaPortOwnName(const NrString& clientName, const NrString& portName)
{
    const std::string client(clientName.getChars());
    const std::string port(portName.getChars());
    if (port == client)
        return NrString();
    // snd-usb-audio names a device's ports "<card> MIDI <n>", n from 1.
    const std::string suffix = client + " MIDI ";
    if (port.size() > suffix.size() && port.compare(0, suffix.size(), suffix) == 0 &&
        port.find_first_not_of("0123456789", suffix.size()) == std::string::npos)
        return NrString();
    return portName;
}

// Client and port events fold into the same kinds, so a listener can't tell from the kind which of
// the two came or went. The 0 for other types makes the reader drop the event.
int32_t NrMidiAlsaNotification(unsigned eventType)
{
    switch (eventType) {
    case SND_SEQ_EVENT_CLIENT_START:
    case SND_SEQ_EVENT_PORT_START:
        return kNrMidiObjectAdded;
    case SND_SEQ_EVENT_CLIENT_EXIT:
    case SND_SEQ_EVENT_PORT_EXIT:
        return kNrMidiObjectRemoved;
    case SND_SEQ_EVENT_CLIENT_CHANGE:
    case SND_SEQ_EVENT_PORT_CHANGE:
        return kNrMidiPropertyChanged;
    case SND_SEQ_EVENT_PORT_SUBSCRIBED:
    case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
        return kNrMidiThruConnectionsChanged;
    default:
        return 0;
    }
}

namespace {

// A copy of what the sequencer reported at the last refresh(). The client and port numbers are the
// address used for connecting and sending, and the port may have gone since then.
struct Endpoint {
    int client;
    int port;
    NrString device;
    NrString name;
};

// One sequencer client with its reader thread. Callers work on the endpoint lists by index, while
// the reader drains events and passes them to the receiver or the notify procedure. fSeqLock
// covers the sequencer handle and fDeliveryLock the receiver. Both are plain mutexes, so a method
// holding one must not call another that takes it.
class NrMidiClientAlsa : public NrMidiClient {
public:
    NrMidiClientAlsa(snd_seq_t* seq, NrMidiNotifyProc notify, void* context)
        : fSeq(seq), fInPort(-1), fOutPort(-1), fNotify(notify), fNotifyContext(context), fReceiver(nullptr)
    {
        fSelf = snd_seq_client_id(seq);
        // The reader empties the queue until the call reports nothing left, holding fSeqLock as it
        // does. A blocking handle would make it wait there with the lock held and stop every other
        // user.
        snd_seq_nonblock(seq, 1);
        // The decoder turns incoming events into bytes and the encoder turns short messages into
        // events. Either pointer stays null when its creation fails, which is why their users test
        // them first.
        snd_midi_event_new(4096, &fDecoder);
        snd_midi_event_new(16, &fEncoder);
        refresh();
    }

    // The ports go first, so that no receiver is called any more. Then the reader is woken and
    // joined, and only after that are the descriptor, the two converters and the sequencer handle
    // released, as the loop uses them.
    ~NrMidiClientAlsa() override
    {
        disposeInputPort();
        disposeOutputPort();
        // The reader ends before anything it uses goes.
        if (fReader.joinable()) {
            const uint64_t one = 1;
            if (write(fStopFd, &one, sizeof(one)) < 0)
                _NrTrace("NrMidiService_Linux - the reader thread could not be told to stop\n");
            fReader.join();
        }
        if (fStopFd >= 0)
            close(fStopFd);
        if (fDecoder)
            snd_midi_event_free(fDecoder);
        if (fEncoder)
            snd_midi_event_free(fEncoder);
        snd_seq_close(fSeq);
    }

    // The reader thread runs for the client's whole life: input and
    // announcements both come through it. False when it cannot run.
    bool start()
    {
        // Writing to this descriptor is what ends the reader's endless poll(), so without it the
        // thread could not be stopped and is not started.
        fStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fStopFd < 0)
            return false;
        // Done before the thread exists, because the reader reads fNotifyPort without further
        // protection. With no notify procedure the port stays -1 and no announcement is ever
        // collected.
        if (fNotify)
            listenToAnnouncements();
        try {
            fReader = std::thread([this] { readLoop(); });
        } catch (...) {
            // Starting a thread can throw. The caller then deletes the client, whose destructor
            // skips the join since fReader is not joinable.
            return false;
        }
        return true;
    }

    // This is the call that renews the endpoint lists. Indexes obtained earlier may name other
    // endpoints afterwards, so the counts, names and connections should be asked for after it.
    unsigned deviceCount() override
    {
        refresh();
        return fDeviceCount;
    }
    // Counts the list as of the last refresh and does not query the sequencer, so the number
    // agrees with the indexes the other methods accept.
    unsigned sourceCount() override { return static_cast<unsigned>(fSources.size()); }
    unsigned destinationCount() override { return static_cast<unsigned>(fDestinations.size()); }
    bool sourceNames(unsigned index, NrString& device, NrString& endpoint) override
    {
        return names(fSources, index, device, endpoint);
    }
    bool destinationNames(unsigned index, NrString& device, NrString& endpoint) override
    {
        return names(fDestinations, index, device, endpoint);
    }

    // One input port per client: a second call fails until the first port is disposed of. The
    // receiver is set before the port exists, so that the first event to arrive already finds it.
    int createInputPort(const char* name, INrMidiPacketReceiver* receiver) override
    {
        if (fInPort.load() >= 0)
            return -1;
        {
            std::lock_guard<std::mutex> deliver(fDeliveryLock);
            fReceiver = receiver;
        }
        std::lock_guard<std::mutex> hold(fSeqLock);
        const int port = snd_seq_create_simple_port(fSeq, name, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                                    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (port < 0) {
            std::lock_guard<std::mutex> deliver(fDeliveryLock);
            fReceiver = nullptr;
            return -1;
        }
        fInPort.store(port);
        return 0;
    }

    // Taking fDeliveryLock waits for a delivery in progress, so the receiver may be destroyed once
    // this returns. It must not be called from within the receiver itself, because that thread
    // already holds the lock. Without a port it does nothing and succeeds.
    int disposeInputPort() override
    {
        if (fInPort.load() < 0)
            return 0;
        {
            // No delivery runs past this point.
            std::lock_guard<std::mutex> deliver(fDeliveryLock);
            fReceiver = nullptr;
        }
        std::lock_guard<std::mutex> hold(fSeqLock);
        snd_seq_delete_simple_port(fSeq, fInPort.load());
        fInPort.store(-1);
        return 0;
    }

    // Needs an input port and an index from the current source list. The subscription is made from
    // the source to that port, and its events then reach the reader.
    int connectSource(unsigned index) override
    {
        if (fInPort.load() < 0 || index >= fSources.size())
            return -1;
        std::lock_guard<std::mutex> hold(fSeqLock);
        return snd_seq_connect_from(fSeq, fInPort.load(), fSources[index].client, fSources[index].port) < 0 ? -1
                                                                                                            : 0;
    }

    int disconnectSource(unsigned index) override
    {
        if (fInPort.load() < 0 || index >= fSources.size())
            return -1;
        {
            std::lock_guard<std::mutex> hold(fSeqLock);
            if (snd_seq_disconnect_from(fSeq, fInPort.load(), fSources[index].client, fSources[index].port) < 0)
                return -1;
        }
        // No delivery runs past this point.
        std::lock_guard<std::mutex> deliver(fDeliveryLock);
        return 0;
    }

    // The port can be read and subscribed to by others, which makes it a source in their eyes.
    // Sending needs it, since its number is the sender address of each event.
    int createOutputPort(const char* name) override
    {
        if (fOutPort >= 0)
            return -1;
        std::lock_guard<std::mutex> hold(fSeqLock);
        fOutPort = snd_seq_create_simple_port(fSeq, name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        return fOutPort < 0 ? -1 : 0;
    }

    int disposeOutputPort() override
    {
        if (fOutPort < 0)
            return 0;
        std::lock_guard<std::mutex> hold(fSeqLock);
        snd_seq_delete_simple_port(fSeq, fOutPort);
        fOutPort = -1;
        return 0;
    }

    // Sends the whole message as one event straight to the destination, past any queue. A
    // completion is called on this thread before the method returns, and only on success; after -1
    // the caller gets no callback.
    int sendSysEx(unsigned destination, const unsigned char* bytes, unsigned count,
                  INrMidiSendCompletion* completion) override
    {
        if (fOutPort < 0 || destination >= fDestinations.size() || bytes == nullptr || count == 0)
            return -1;
        // The sequencer copies the bytes as it takes the event.
        std::vector<unsigned char> copy(bytes, bytes + count);
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        snd_seq_ev_set_source(&ev, fOutPort);
        snd_seq_ev_set_dest(&ev, fDestinations[destination].client, fDestinations[destination].port);
        snd_seq_ev_set_direct(&ev);
        snd_seq_ev_set_sysex(&ev, count, copy.data());
        if (output(&ev) < 0)
            return -1;
        if (completion)
            completion->midiSendCompleted(true);
        return 0;
    }

    // Unlike sendSysEx() this goes through the encoder, which has to recognise a complete message
    // in the bytes. An incomplete one, such as a note-on without its velocity, leaves the type at
    // NONE and is refused.
    int sendShort(unsigned destination, const unsigned char* bytes, unsigned count) override
    {
        if (fOutPort < 0 || destination >= fDestinations.size() || fEncoder == nullptr)
            return -1;
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        // Drops what an earlier incomplete message left behind, so that its bytes cannot join this
        // one.
        snd_midi_event_reset_encode(fEncoder);
        if (snd_midi_event_encode(fEncoder, bytes, static_cast<long>(count), &ev) <= 0 ||
            ev.type == SND_SEQ_EVENT_NONE)
            return -1;
        snd_seq_ev_set_source(&ev, fOutPort);
        snd_seq_ev_set_dest(&ev, fDestinations[destination].client, fDestinations[destination].port);
        snd_seq_ev_set_direct(&ev);
        return output(&ev) < 0 ? -1 : 0;
    }

private:
    // Leaves both names untouched when the index is out of range.
    static bool names(const std::vector<Endpoint>& list, unsigned index, NrString& device, NrString& endpoint)
    {
        if (index >= list.size())
            return false;
        device = list[index].device;
        endpoint = list[index].name;
        return true;
    }

    // Failing here is not fatal: fNotifyPort stays -1 and the client works on without
    // notifications. The port number is stored only once the subscription stands, and a port that
    // could not be subscribed is deleted again.
    void listenToAnnouncements()
    {
        std::lock_guard<std::mutex> hold(fSeqLock);
        // Others neither list nor reach this port; only the system client writes to it.
        const int port = snd_seq_create_simple_port(fSeq, "NrMIDI_NOTIFY",
                                                    SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                    SND_SEQ_PORT_TYPE_APPLICATION);
        if (port < 0)
            return;
        if (snd_seq_connect_from(fSeq, port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0) {
            snd_seq_delete_simple_port(fSeq, port);
            _NrTrace("NrMidiService_Linux - the sequencer's announcements cannot be heard\n");
            return;
        }
        fNotifyPort = port;
    }

    // What an announcement tells, 0 for nothing; changes this client made
    // itself (its own ports and connections) are not told.
    int32_t announcement(const snd_seq_event_t* ev) const
    {
        // The event's data is a union, so the kind decides which member may be read: a
        // subscription holds both ends in connect, the other announcements a single address in
        // addr. A connection counts as our own when either end is this client.
        const int32_t kind = NrMidiAlsaNotification(ev->type);
        if (kind == kNrMidiThruConnectionsChanged)
            return ev->data.connect.sender.client == fSelf || ev->data.connect.dest.client == fSelf ? 0 : kind;
        return kind != 0 && ev->data.addr.client == fSelf ? 0 : kind;
    }

    // Tries up to 200 times with 5 ms between, so about one second, and then reports -EAGAIN.
    // Other errors end it at once. The lock is taken anew for each attempt, which lets the reader
    // and other senders work during the sleeps.
    int output(snd_seq_event_t* ev)
    {
        // Non-blocking handle: a full output pool is waited out briefly.
        for (int attempt = 0; attempt < 200; ++attempt) {
            int r;
            {
                std::lock_guard<std::mutex> hold(fSeqLock);
                r = snd_seq_event_output_direct(fSeq, ev);
            }
            if (r >= 0)
                return 0;
            if (r != -EAGAIN)
                return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -EAGAIN;
    }

    // Rebuilds both lists from nothing by walking all clients and their ports. This client and the
    // system client are left out. It takes fSeqLock, so it must be called without it.
    void refresh()
    {
        std::lock_guard<std::mutex> hold(fSeqLock);
        fSources.clear();
        fDestinations.clear();
        fDeviceCount = 0;
        snd_seq_client_info_t* client;
        snd_seq_port_info_t* port;
        snd_seq_client_info_alloca(&client);
        snd_seq_port_info_alloca(&port);
        // The query moves on to the next higher number, so -1 makes it begin with client 0. The
        // port query below starts the same way for each client.
        snd_seq_client_info_set_client(client, -1);
        while (snd_seq_query_next_client(fSeq, client) >= 0) {
            const int id = snd_seq_client_info_get_client(client);
            if (id == fSelf || id == SND_SEQ_CLIENT_SYSTEM)
                continue;
            const char* clientName = snd_seq_client_info_get_name(client);
            const NrString device(clientName ? clientName : "");
            bool any = false;
            snd_seq_port_info_set_client(port, id);
            snd_seq_port_info_set_port(port, -1);
            while (snd_seq_query_next_port(fSeq, port) >= 0) {
                const unsigned caps = snd_seq_port_info_get_capability(port);
                if (caps & SND_SEQ_PORT_CAP_NO_EXPORT)
                    continue;
                const char* portName = snd_seq_port_info_get_name(port);
                Endpoint e{id, snd_seq_port_info_get_port(port), device,
                           NrMidiAlsaPortOwnName(device, NrString(portName ? portName : ""))};
                // Both flags are needed: a port that can be read but not subscribed to could not
                // be connected. A port that passes both tests is entered in both lists.
                if ((caps & SND_SEQ_PORT_CAP_READ) && (caps & SND_SEQ_PORT_CAP_SUBS_READ)) {
                    fSources.push_back(e);
                    any = true;
                }
                if ((caps & SND_SEQ_PORT_CAP_WRITE) && (caps & SND_SEQ_PORT_CAP_SUBS_WRITE)) {
                    fDestinations.push_back(e);
                    any = true;
                }
            }
            // A client counts as one device however many ports it has, and one without a usable
            // port is not counted.
            if (any)
                ++fDeviceCount;
        }
    }

    // Sleeps until the stop descriptor or the sequencer has something, then drains the queue
    // completely before sleeping again. Bytes go to the receiver one packet at a time, while
    // announcements are gathered and told after the queue is empty.
    void readLoop()
    {
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::mutex> hold(fSeqLock);
            const int n = snd_seq_poll_descriptors_count(fSeq, POLLIN);
            // Slot 0 is for the stop descriptor and the sequencer's descriptors follow from slot
            // 1, so three of them need four slots.
            fds.resize(static_cast<size_t>(n > 0 ? n : 0) + 1);
            if (n > 0)
                snd_seq_poll_descriptors(fSeq, fds.data() + 1, static_cast<unsigned>(n), POLLIN);
        }
        fds[0].fd = fStopFd;
        fds[0].events = POLLIN;
        std::vector<unsigned char> bytes(4096);
        std::vector<int32_t> told;
        for (;;) {
            // An interrupted wait is not an error. The pass then just finds no event and polls
            // again.
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                return;
            if (fds[0].revents & POLLIN)
                return;
            // Kinds are only collected while fSeqLock is held. The procedure is called later with
            // no lock held, so it may call back into this client, for example for a new
            // deviceCount().
            told.clear();
            for (;;) {
                snd_seq_event_t* ev = nullptr;
                long n = 0;
                {
                    // The event lies in the library's own input buffer, so it is examined and its
                    // bytes are copied out before the lock is released.
                    std::lock_guard<std::mutex> hold(fSeqLock);
                    if (snd_seq_event_input(fSeq, &ev) < 0 || ev == nullptr)
                        break;
                    // The destination port tells announcements from MIDI data, since both come
                    // through the same queue. The test for -1 covers a client without an
                    // announcement port.
                    if (fNotifyPort >= 0 && ev->dest.port == fNotifyPort) {
                        if (const int32_t kind = announcement(ev))
                            told.push_back(kind);
                    } else if (ev->dest.port != fInPort.load()) {
                        continue;
                    } else if (ev->type == SND_SEQ_EVENT_SYSEX) {
                        // A long message comes as several events; each is one packet.
                        const unsigned length = ev->data.ext.len;
                        // Limits the copy to the 4096 bytes the buffer holds.
                        n = length > bytes.size() ? static_cast<long>(bytes.size()) : static_cast<long>(length);
                        std::memcpy(bytes.data(), ev->data.ext.ptr, static_cast<size_t>(n));
                    } else if (fDecoder) {
                        n = snd_midi_event_decode(fDecoder, bytes.data(), static_cast<long>(bytes.size()), ev);
                    }
                }
                // Delivered with fSeqLock already released, so a receiver can send from its
                // callback. An announcement leaves n at 0 and skips this.
                if (n > 0) {
                    std::lock_guard<std::mutex> deliver(fDeliveryLock);
                    if (fReceiver)
                        fReceiver->midiPacketReceived(bytes.data(), static_cast<unsigned>(n));
                }
            }
            // Each change as it came, then one "setup changed" for the batch.
            for (int32_t kind : told)
                fNotify(kind, fNotifyContext);
            // An empty batch calls nothing. As the batch stays empty without an announcement port,
            // a null fNotify is never called.
            if (!told.empty())
                fNotify(kNrMidiSetupChanged, fNotifyContext);
        }
    }

    // Owned: closed by the destructor, after the reader has ended.
    snd_seq_t* fSeq;
    int fSelf;
    std::atomic<int> fInPort; // read by the reader thread
    int fOutPort;
    int fNotifyPort = -1; // set before the reader starts
    int fStopFd = -1;
    NrMidiNotifyProc fNotify;
    void* fNotifyContext;
    unsigned fDeviceCount = 0;
    // Positions in these two lists are the indexes callers pass in. refresh() replaces both
    // together.
    std::vector<Endpoint> fSources;
    std::vector<Endpoint> fDestinations;
    snd_midi_event_t* fDecoder = nullptr;
    snd_midi_event_t* fEncoder = nullptr;
    std::mutex fSeqLock;      // the sequencer handle is used from the reader thread too
    std::mutex fDeliveryLock; // held while the receiver is called
    INrMidiPacketReceiver* fReceiver; // guarded by fDeliveryLock
    std::thread fReader;
};

// Hands out clients and remembers whether a sequencer was found. The opening function is a
// parameter, so the service also works over a substitute for snd_seq_open.
class NrMidiService_Linux : public NrMidiService {
public:
    explicit NrMidiService_Linux(NrMidiSequencerOpen open) : fOpen(open) {}

    // The caller owns the client returned, and null means that none could be made. Until the
    // NrMidiClientAlsa object exists the handle must be closed here; from then on deleting the
    // object closes it.
    NrMidiClient* createClient(const char* name, NrMidiNotifyProc notify, void* context) override
    {
        snd_seq_t* seq = nullptr;
        const int r = fOpen(&seq, 0);
        if (r < 0 || seq == nullptr) {
            if (seq)
                snd_seq_close(seq);
            // An opener that reports success but gives no handle is recorded as -ENOENT, so that
            // the trace has an error to name.
            noteAbsent(r < 0 ? r : -ENOENT);
            return nullptr;
        }
        snd_seq_set_client_name(seq, name);
        NrMidiClientAlsa* client = nullptr;
        try {
            client = new NrMidiClientAlsa(seq, notify, context);
        } catch (...) {
            snd_seq_close(seq);
            return nullptr;
        }
        if (!client->start()) {
            delete client;
            return nullptr;
        }
        return client;
    }

    bool available() override
    {
        std::lock_guard<std::mutex> hold(fLock);
        // Once there, it stays there until a client cannot be had; while
        // missing it is looked for at every call (a failed open is cheap
        // and leaves nothing behind).
        if (fPresent)
            return true;
        snd_seq_t* seq = nullptr;
        // A probe: the handle is closed at once and only the result code counts, so an opener may
        // succeed here with a null handle.
        const int r = fOpen(&seq, SND_SEQ_NONBLOCK);
        if (seq)
            snd_seq_close(seq);
        if (r < 0) {
            traceAbsentLocked(r);
            return false;
        }
        fPresent = true;
        if (fTracedAbsent) {
            fTracedAbsent = false;
            _NrTrace("NrMidiService_Linux - the ALSA sequencer is there now\n");
        }
        return true;
    }

private:
    // Forgets that the sequencer was present, so the next available() probes again and does not
    // answer from memory.
    void noteAbsent(int r)
    {
        std::lock_guard<std::mutex> hold(fLock);
        fPresent = false;
        traceAbsentLocked(r);
    }
    // Needs fLock held. Callers may ask again and again while there is no sequencer, so the line
    // is traced once per absence; a successful probe resets the flag.
    void traceAbsentLocked(int r)
    {
        if (fTracedAbsent)
            return;
        fTracedAbsent = true;
        _NrTrace("NrMidiService_Linux - no ALSA sequencer (%s): no MIDI devices will be found\n", snd_strerror(r));
    }

    NrMidiSequencerOpen fOpen;
    std::mutex fLock;
    bool fPresent = false;      // guarded by fLock
    bool fTracedAbsent = false; // guarded by fLock; until it is there again
};

int openSequencer(snd_seq_t** handle, int mode)
{
    return snd_seq_open(handle, "default", SND_SEQ_OPEN_DUPLEX, mode);
}

// Quiet: without a sequencer ALSA's library prints its own errors otherwise.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

} // namespace

// A null argument selects the real sequencer.
NrMidiService* NrMidiService_LinuxCreate(NrMidiSequencerOpen open)
{
    return new NrMidiService_Linux(open ? open : openSequencer);
}

// Made at the first call and kept for the rest of the process. The quiet error handler is
// installed before any sequencer is opened, so the very first failure is already silent.
NrMidiService* NrMidiService::systemService()
{
    static NrMidiService* service = [] {
        snd_lib_error_set_handler(quietAlsa);
        return NrMidiService_LinuxCreate(openSequencer);
    }();
    return service;
}
