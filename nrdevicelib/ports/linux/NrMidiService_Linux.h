#pragma once

// The parts of the ALSA sequencer's MIDI service that can be reached
// without a sequencer: how ALSA's names and announcements become the
// service's, and the service over a given way of opening the sequencer.

#include <cstdint>

#include "NrMidiService.h"

// The endpoint's own name for an ALSA port of a client. A port named after
// its client, with or without ALSA's " MIDI n" suffix ("TREVO 3 MIDI 1"),
// has no name of its own (empty), as a USB MIDI device's endpoint has none
// elsewhere; any other port name is kept.
NrString NrMidiAlsaPortOwnName(const NrString& clientName, const NrString& portName);

// The notification for an announcement of the sequencer's system client
// (an ALSA event type); 0 for an event that announces nothing.
int32_t NrMidiAlsaNotification(unsigned eventType);

struct _snd_seq;
// Opens the sequencer as snd_seq_open does for "default" in both
// directions, with the open mode given (0 or non-blocking): 0 and a handle
// (which may stay null for a probe), or a negative error code.
using NrMidiSequencerOpen = int (*)(_snd_seq** handle, int mode);

// A MIDI service over that opening; the caller owns it. The system's
// service is one over snd_seq_open.
NrMidiService* NrMidiService_LinuxCreate(NrMidiSequencerOpen open);
