#pragma once

// How an update engine reports to the device that runs it. Both operations
// are called on the engine's thread.

enum UpdateEngineState {
    kUpdateStarted = 1,
    kUpdateCancelled = 3,
    kUpdateFailed = 4,
    kUpdateComplete = 5,
};

// "kUpdateUnknown" for any value without a name of its own.
const char* UpdateEngineStateName(UpdateEngineState state);

class UpdateEngineListener {
public:
    virtual ~UpdateEngineListener() {}
    virtual void firmwareUpdateStateChange(UpdateEngineState state) = 0;
    virtual void firmwareUpdateProgress(float fraction) = 0;
};
