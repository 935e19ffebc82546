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
