// The demo's files install into the demo's units: make_demo.py writes the
// archives and routes as scripts/run.sh --demo does, and each unit of
// app/demo/scenario.json takes the archive its release list offers, through
// the device library on the simulated bus.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NrDeviceLib.h"
#include "NrJson.h"
#include "NrVersion.h"
#include "SimBus.h"
#include "SimCalvexDevice.h"
#include "SimCyBridge.h"
#include "SimMidiDevice.h"
#include "SimQuarionUnit.h"
#include "SimSkyletReceiver.h"

namespace {

// Runs the demo generator into a scratch folder, then reads the routes it wrote into two maps
// keyed by MIDI id: archive path and released version. A simulated bus is built from the scenario
// file, the device library opens on it, and each connected handle is updated either whole or
// component by component. Update results come back as notifications, which Ends turns into a
// blocking wait for the test thread. The version the library reports is then compared with the
// released one, and some units' own state is checked last. The delegate is detached and the
// library destroyed before the bus it runs on.
const std::string kDemo = NR_TEST_SOURCE_DIR "/../demo";

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Given to initialize as its callback; it answers true without looking at the argument, so nothing
// is turned down.
bool supportAll(NrVariant&)
{
    return true;
}

// Keeps the last end notification per device handle. fLock guards the map, so the library may
// notify from one thread while the test waits on another.
class Ends : public INrDeviceLibNotificationDelegate {
public:
    void handleNrDeviceLibNotification(DEVHANDLE device, const NrString& name, const NrVariant&, void*) override
    {
        const std::string n = name.getChars();
        if (n != "DeviceUpdateFinished" && n != "DeviceUpdateFailed")
            return;
        std::lock_guard<std::mutex> hold(fLock);
        fEnds[device] = n;
        fChanged.notify_all();
    }
    void forget(DEVHANDLE device)
    {
        std::lock_guard<std::mutex> hold(fLock);
        // Components of one unit share its handle, so an end left by the previous component would
        // satisfy the next wait at once.
        fEnds.erase(device);
    }
    std::string waitEnd(DEVHANDLE device, unsigned seconds)
    {
        std::unique_lock<std::mutex> hold(fLock);
        // The predicate is tested before sleeping, so an end that arrived between startUpdate and
        // this call is not missed. Spurious wakeups go back to waiting.
        fChanged.wait_for(hold, std::chrono::seconds(seconds), [&] { return fEnds.count(device) != 0; });
        // The count check comes first because operator[] would insert an empty entry for a handle
        // that has not ended, and a later wait would take that for an end.
        return fEnds.count(device) ? fEnds[device] : "no end";
    }

private:
    std::mutex fLock;
    std::condition_variable fChanged;
    std::map<DEVHANDLE, std::string> fEnds;
};

} // namespace

TEST(DemoArchives, EveryUnitOfTheScenarioTakesItsArchive)
{
    // mkdtemp rewrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/norvane-demo-test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    const std::string out = folder;
    const std::string command =
        "python3 '" + kDemo + "/make_demo.py' '" + out + "' 1 '" NR_MAKE_DEMO_ARCHIVE "'";
    ASSERT_EQ(0, std::system(command.c_str()));

    // The archive and version each MIDI id is offered: a release list, then its file.
    NrVariant routes;
    const std::string text = readFile(out + "/routes.json");
    ASSERT_TRUE(NrJson::read(NrBuffer(text.data(), text.size()), routes));
    std::map<uint32_t, std::string> archives;
    std::map<uint32_t, std::string> versions;
    // Carries the id from a release list route to the file route after it, so the order of routes
    // matters. Zero means no list has been seen yet, and file routes before the first list are
    // skipped.
    uint32_t midi = 0;
    for (unsigned i = 0; i < routes.getCount(); ++i) {
        const std::string path = NrString(routes[i]["path"]).getChars();
        const std::string match = NrString(routes[i]["match"]).getChars();
        if (path == "/api/rest/v1/release/list" && match.rfind("midi_id=", 0) == 0) {
            // "midi_id=" is 8 characters long, so "midi_id=12" leaves "12". stoul reads decimal
            // digits and stops at the first other character.
            midi = static_cast<uint32_t>(std::stoul(match.substr(8)));
            versions[midi] = NrString(routes[i]["json"]["result"]["data"]["releases"][0]["version"]).getChars();
        } else if (path == "/getrelease" && midi) {
            archives[midi] = NrString(routes[i]["body_file"]).getChars();
        }
    }

    // The families the program registers under NORVANE_SIMULATION.
    SimCalvexDevice::registerScenarioFamily();
    SimQuarionUnit::registerScenarioFamily();
    SimMidiDevice::registerScenarioFamily();
    SimSkyletReceiver::registerScenarioFamily();
    SimCyBridge::registerScenarioFamilies();
    NrString error;
    std::unique_ptr<SimBus> bus(SimBus::fromScenarioFile((kDemo + "/scenario.json").c_str(), &error));
    ASSERT_TRUE(bus) << error.getChars();
    const size_t units = bus->devices().size();

    INrDeviceLib* lib = NrDeviceLib::CreateDeviceLibOnBackend(bus.get());
    Ends ends;
    lib->setNotificationDelegate(&ends, nullptr);
    ASSERT_EQ(0, lib->initialize(false, supportAll));
    NrArray<unsigned int> handles;
    lib->getConnectedDevices(handles);
    EXPECT_EQ(units, handles.count());
    // Each unit, or each component of a composite one, takes its archive and
    // then reports the release's version, read again from the library.
    size_t updated = 0;
    // Returns false only when the id has no archive. Other failures are recorded and the run goes
    // on, so the version check still follows. The ASSERT macros return void and could not be used
    // in a lambda that returns bool.
    auto install = [&](DEVHANDLE h, uint32_t id, unsigned component) {
        if (archives.count(id) != 1) {
            ADD_FAILURE() << "no archive for " << std::hex << id;
            return false;
        }
        const std::string bytes = readFile(archives[id]);
        EXPECT_FALSE(bytes.empty());
        NrBuffer image(bytes.data(), bytes.size());
        NrString reply;
        // Must precede startUpdate: clearing afterwards could erase the end of the very update
        // being waited for.
        ends.forget(h);
        EXPECT_EQ(1, lib->startUpdate(h, image, reply, nullptr, component));
        EXPECT_EQ("DeviceUpdateFinished", ends.waitEnd(h, 120));
        EXPECT_TRUE(bus->waitIdle());
        ++updated;
        return true;
    };
    // The version on the text's first line (the floor unit's second names its
    // build), in characters a window can show.
    auto sameVersion = [](const std::string& shown, const std::string& released) {
        // unsigned char keeps bytes from 0x80 up from turning negative and failing as control
        // characters.
        for (unsigned char c : shown)
            if (c < 0x20 && c != '\n')
                return false;
        const std::string first = shown.substr(0, shown.find_first_of(" \n"));
        return StringToNrVersionInt(first.c_str()) == StringToNrVersionInt(released.c_str());
    };
    // What the library reports for the unit (or its component k), polled
    // until it names the release or the unit has had time to come back.
    auto reports = [&](DEVHANDLE h, int k, const std::string& released) {
        std::string shown;
        for (int wait = 0; wait < 200; ++wait) {
            NrVariant now;
            if (k < 0) {
                lib->getDeviceInfo(h, now);
                shown = NrString(now["DeviceFirmwareVersionString"]).getChars();
            } else {
                lib->getDeviceCompositeInfo(h, now);
                // The list may be shorter than k while polling; an empty text then stands in and
                // the loop tries again.
                shown = static_cast<unsigned>(k) < now.getCount()
                    ? NrString(now[static_cast<unsigned>(k)]["ComponentVersionString"]).getChars() : "";
            }
            if (sameVersion(shown, released))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return shown;
    };
    for (unsigned i = 0; i < handles.count(); ++i) {
        const DEVHANDLE h = handles.get(i);
        NrVariant info;
        lib->getDeviceInfo(h, info);
        const uint32_t id = info["DeviceMidiId"].getUInt32();
        SCOPED_TRACE(NrString(info["DeviceName"]).getChars());
        if (static_cast<bool>(info["DeviceSupportsComponentUpdates"])) {
            NrVariant parts;
            lib->getDeviceCompositeInfo(h, parts);
            // Without this an empty component list would skip the loop and pass with nothing
            // installed.
            ASSERT_GT(parts.getCount(), 0u);
            for (unsigned k = 0; k < parts.getCount(); ++k) {
                const uint32_t part = parts[k]["ComponentMidiId"].getUInt32();
                SCOPED_TRACE(NrString(parts[k]["ComponentName"]).getChars());
                // The archive is looked up by the component's MIDI id, but the update goes to the
                // unit's handle, with the component handle choosing the part.
                if (!install(h, part, parts[k]["ComponentHandle"].toUInt32()))
                    continue;
                const std::string shown = reports(h, static_cast<int>(k), versions[part]);
                EXPECT_TRUE(sameVersion(shown, versions[part])) << shown << " after " << versions[part];
            }
            continue;
        }
        if (!install(h, id, 0))
            continue;
        const std::string shown = reports(h, -1, versions[id]);
        EXPECT_TRUE(sameVersion(shown, versions[id])) << shown << " after " << versions[id];
    }
    // Catches an archive that no unit took, as well as one id installed twice: either makes the
    // two counts differ.
    EXPECT_EQ(archives.size(), updated);
    EXPECT_TRUE(bus->waitIdle());

    // What the units hold now.
    for (const std::shared_ptr<SimUsbDevice>& d : bus->devices()) {
        // The casts pick units by their simulated type; units of other types get no further check
        // here.
        if (auto m = std::dynamic_pointer_cast<SimMidiDevice>(d)) {
            EXPECT_TRUE(m->updateComplete());
            EXPECT_EQ(4000u, m->flash().size());
        } else if (auto rx = std::dynamic_pointer_cast<SimSkyletReceiver>(d)) {
            EXPECT_EQ(40u, rx->rowsProgrammed()); // 39 pattern rows and the metadata row
            EXPECT_TRUE(rx->cpld().doneBit());
        }
    }
    // The library holds a plain pointer to ends, so it is detached before shutdown.
    lib->setNotificationDelegate(nullptr, nullptr);
    lib->terminate();
    NrDeviceLib::DestroyDeviceLib(lib);
    // Released only after the library is destroyed, since the library was created on this bus
    // through a raw pointer.
    bus.reset();
    std::system(("rm -rf '" + out + "'").c_str());
}
