/*
 * Maps the request enumerations to the bits of a USB setup packet, creates control interfaces
 * through a replaceable factory, and keeps the last transfer result per thread.
 */
#include "NrUsbControlEndpointItf.h"

#include <mutex>

uint8_t TranslateTransferType(NrUsbControlTransferRequestType type)
{
    switch (type) {
    case kNrUsbRequestTypeStandard:
        return 0x00;
    case kNrUsbRequestTypeClass:
        return 0x20;
    case kNrUsbRequestTypeVendor:
        return 0x40;
    }
    return 0x00;
}

uint8_t TranslateTransferDirection(NrUsbControlTransferDirection direction)
{
    return direction == kNrUsbDirectionDeviceToHost ? 0x80 : 0x00;
}

uint8_t TranslateTransferRecipient(NrUsbControlTransferRecipient recipient)
{
    int value = static_cast<int>(recipient);
    // Values 0 to 3 already are the recipient bits; anything else, such as 7, becomes 0, the
    // device.
    return value >= 0 && value <= 3 ? static_cast<uint8_t>(value) : 0;
}

namespace {
std::mutex gFactoryLock;
NrUsbControlEndpointItf::Factory gFactory = nullptr; // guarded by gFactoryLock
void* gFactoryContext = nullptr;
} // namespace

NrUsbControlEndpointItf* NrUsbControlEndpointItf::create()
{
    // The factory runs with the lock held, so it must not call create or setFactory itself:
    // std::mutex is not recursive.
    std::lock_guard<std::mutex> hold(gFactoryLock);
    if (gFactory)
        return gFactory(gFactoryContext);
    return NrCreatePlatformUsbControlEndpointItf();
}

void NrUsbControlEndpointItf::setFactory(Factory factory, void* context)
{
    std::lock_guard<std::mutex> hold(gFactoryLock);
    gFactory = factory;
    gFactoryContext = factory ? context : nullptr;
}

namespace {
thread_local int tLastTransferResult = 0;
}

int NrUsbLastTransferResult()
{
    return tLastTransferResult;
}

void NrUsbSetLastTransferResult(int result)
{
    tLastTransferResult = result;
}
