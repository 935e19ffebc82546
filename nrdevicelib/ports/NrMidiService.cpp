/*
 * Keeps one process-wide service pointer in an atomic; current() falls back to the system's
 * service while it is null.
 */
#include "NrMidiService.h"

#include <atomic>

namespace {
std::atomic<NrMidiService*> gInstalled{nullptr};
}

NrMidiService* NrMidiService::current()
{
    NrMidiService* service = gInstalled.load();
    return service ? service : systemService();
}

void NrMidiService::install(NrMidiService* service)
{
    gInstalled.store(service);
}
