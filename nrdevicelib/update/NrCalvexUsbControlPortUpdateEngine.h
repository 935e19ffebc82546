#pragma once

// Writes a flash archive into a Calvex or Embrix unit: the archive's one
// image archive goes over the device's vendor request 0x68, presented as a
// byte stream, with the update protocol. The update runs on a pool thread
// and reports to its delegate from there.

#include <cstdint>

#include "NrGenericUpdateEngine.h"
#include "NrEngineThread.h"
#include "UpdateEngine.h"

class IDevicePort;

class NrCalvexUsbControlPortUpdateEngine : public NrGenericUpdateEngine, public NrUUE::IProgress {
public:
    static constexpr int kMaxChunkBytes = 512;

    explicit NrCalvexUsbControlPortUpdateEngine(unsigned int productId);
    // Waits for a running update thread first, so that nothing it uses goes
    // while it runs (from the update thread itself it cannot wait).
    ~NrCalvexUsbControlPortUpdateEngine() override;

    NrCalvexUsbControlPortUpdateEngine(const NrCalvexUsbControlPortUpdateEngine&) = delete;
    NrCalvexUsbControlPortUpdateEngine& operator=(const NrCalvexUsbControlPortUpdateEngine&) = delete;

    int initialize() override { return 0; }
    // port is the device's IDevicePort (borrowed); the archive bytes must
    // stay valid until the update thread has ended.
    int StartUpdate(void* port, const void* data, unsigned long length) override;
    int handleUpdateProcess() override;

    void OnProgress(int done, int total, bool finished) override;
    void OnProgressState(int) override {}
    void OnProgressMsg(const char* message) override;
    void SetTaskInfo(int index, int count) override;

    // True once no update thread runs (at once when none was started); ms
    // 0xFFFFFFFF waits for ever. The thread is reaped here.
    bool waitForEnd(unsigned int ms);
    // True on the engine's own update thread.
    bool isUpdateThread();

private:
    int runUpdate();

    IDevicePort* fPort; // not owned
    int32_t fTaskCount;
    int32_t fTaskIndex;
    NrEngineThread fThread;
};
