#pragma once

// The device library as the program makes it under NORVANE_SIMULATION: a
// scenario file of the test's text, the library made by CreateDeviceLib on
// the bus that file describes, and its notices recorded. All of it goes
// with the object.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "NoticeRecorder.h"
#include "NrDeviceLib.h"

class ScenarioLibrary {
public:
    explicit ScenarioLibrary(const char* scenario)
    {
        char path[] = "/tmp/nrscenarioXXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0)
            return;
        fPath = path;
        std::FILE* f = fdopen(fd, "w");
        if (f) {
            std::fputs(scenario, f);
            std::fclose(f);
        }
        setenv("NORVANE_SIMULATION", fPath.c_str(), 1);
        lib = NrDeviceLib::CreateDeviceLib();
        lib->setNotificationDelegate(&recorder, nullptr);
    }
    ~ScenarioLibrary()
    {
        stopLibrary(lib);
        unsetenv("NORVANE_SIMULATION");
        if (!fPath.empty())
            unlink(fPath.c_str());
    }
    ScenarioLibrary(const ScenarioLibrary&) = delete;
    ScenarioLibrary& operator=(const ScenarioLibrary&) = delete;

    std::vector<DEVHANDLE> connected() { return connectedHandles(lib); }

    NoticeRecorder recorder;
    INrDeviceLib* lib = nullptr;

private:
    std::string fPath;
};
