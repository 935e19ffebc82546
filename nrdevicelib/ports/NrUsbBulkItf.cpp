/*
 * Picks the bulk USB backend through one atomic pointer: an installed interface wins, and null
 * falls back to the platform's.
 */
#include "NrUsbBulkItf.h"

#include <atomic>

namespace {
std::atomic<NrUsbBulkItf*> gInstalled{nullptr};
} // namespace

NrUsbBulkItf* NrUsbBulkItf::instance()
{
    NrUsbBulkItf* itf = gInstalled.load();
    return itf ? itf : NrPlatformUsbBulkItf();
}

void NrUsbBulkItf::install(NrUsbBulkItf* itf)
{
    gInstalled.store(itf);
}

void NrUsbBulkItf::remove(NrUsbBulkItf* itf)
{
    NrUsbBulkItf* expected = itf;
    gInstalled.compare_exchange_strong(expected, nullptr);
}
