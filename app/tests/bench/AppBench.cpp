// Start-up of the application logic with simulated units, against the device
// library's own start on the same bus; heap in use across install cycles.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <malloc.h>

#include <memory>
#include <string>

#include "CredentialStore.h"
#include "NormalizationAlgorithm.h"
#include "NrDeviceLib.h"
#include "NrUsbControlEndpointItf.h"
#include "NrUsbLocation.h"
#include "QIntProperty.h"
#include "QObjectListModel.h"
#include "QStringProperty.h"
#include "SimBus.h"
#include "SimCalvexDevice.h"
#include "TwoStateProperty.h"
#include "UpdateTestSupport.h"
#include "UpdateUtility.h"
#include "UpdatesController.h"

#include <QUndoStack>

namespace {

QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "appbench";
    static char* argv[] = {name, nullptr};
    static QTemporaryDir home;
    static bool once = [] {
        setenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8().constData(), 1);
        setenv("XDG_DATA_HOME", home.filePath("data").toUtf8().constData(), 1);
        unsetenv("NORVANE_SIMULATION");
        // No web service: the logic under test makes no call at start-up.
        return true;
    }();
    (void)once;
    static QCoreApplication instance(argc, argv);
    QCoreApplication::setOrganizationName("Norvane");
    QCoreApplication::setApplicationName("Norvane Updater");
    QSettings::setDefaultFormat(QSettings::IniFormat);
    return instance;
}

void plugUnits(SimBus& bus, int count, std::vector<std::shared_ptr<SimCalvexDevice>>& units)
{
    NrUsbControlRetryTimes quick;
    quick.transferTimeoutMs = 100;
    quick.pauseMs = 1;
    bus.setRetryTimes(quick);
    for (int i = 0; i < count; ++i) {
        uint32_t location = 0;
        std::string chain = std::to_string(1 + i / 8) + "." + std::to_string(1 + i % 8);
        NrUsbLocationFromDevpath(1, chain.c_str(), location);
        auto unit = std::make_shared<SimCalvexDevice>(0x5061, location);
        unit->setBus(&bus);
        bus.addPresent(unit);
        units.push_back(unit);
    }
}

void processUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
}

bool supportAll(NrVariant&)
{
    return true;
}

// The device library alone, initialised on the same bus: the floor of start-up.
void BM_LibraryStart(benchmark::State& state)
{
    app();
    SimBus bus;
    std::vector<std::shared_ptr<SimCalvexDevice>> units;
    plugUnits(bus, int(state.range(0)), units);
    for (auto _ : state) {
        INrDeviceLib* lib = NrDeviceLib::CreateDeviceLibOnBackend(&bus);
        lib->initialize(false, supportAll);
        NrArray<unsigned int> handles;
        lib->getConnectedDevices(handles);
        state.PauseTiming();
        const bool listed = handles.count() == units.size();
        lib->terminate();
        NrDeviceLib::DestroyDeviceLib(lib);
        if (!listed) {
            state.SkipWithError("not every unit listed");
            break;
        }
        state.ResumeTiming();
    }
}

// The application logic: control layer, four controllers, the library, the
// device list model filled with every unit.
void BM_ApplicationStart(benchmark::State& state)
{
    app();
    SimBus bus;
    std::vector<std::shared_ptr<SimCalvexDevice>> units;
    plugUnits(bus, int(state.range(0)), units);
    NormalizationAlgorithmFactory factory;
    for (auto _ : state) {
        NrDeviceLib::CreateDeviceLibOnBackend(&bus);
        auto layer = std::make_unique<UpdateUtilityControlLayer>(&factory, nullptr,
                                                                 std::make_shared<MemoryCredentialStore>());
        auto* updates = static_cast<UpdatesController*>(layer->updatesController());
        // The library starts away from the GUI thread: the start has ended
        // once its units are listed.
        processUntil([&] { return updates->isLibraryStarted(); });
        if (updates->deviceListModel()->rowCount() != int(units.size())) {
            state.SkipWithError("not every unit listed");
            break;
        }
        state.PauseTiming();
        layer.reset();
        state.ResumeTiming();
    }
}

size_t heapInUse()
{
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Heap in use per installation of a small local archive through the
// controller, one process, one unit; every install must succeed. Every
// progress report is a step of the control layer's undo stack, which grows
// until its cap: the figures are the growth per install over 200 installs
// once the cap is reached, and over the 200 after those, next to that of the
// first 10 installs (undo steps included) in the same run.
void BM_InstallCycles(benchmark::State& state)
{
    app();
    SimBus bus;
    std::vector<std::shared_ptr<SimCalvexDevice>> units;
    plugUnits(bus, 1, units);
    QTemporaryDir dir;
    QString path = dir.filePath("image.cvf");
    {
        IaImage image;
        image.version = 0x01000000;
        image.wordSize = 2;
        image.words.assign(2048, 0x1234);
        Bytes ia = buildImageArchive({IaNode{0, 0, {image}}});
        FlashArchiveLayout layout;
        layout.productId = 0x00200001;
        layout.data = ia;
        layout.descriptors.push_back({1, 0x01000000, 0, static_cast<uint32_t>(ia.size())});
        Bytes archive = buildFlashArchive(layout);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(reinterpret_cast<const char*>(archive.data()), qint64(archive.size()));
    }
    NormalizationAlgorithmFactory factory;
    for (auto _ : state) {
        NrDeviceLib::CreateDeviceLibOnBackend(&bus);
        auto layer = std::make_unique<UpdateUtilityControlLayer>(&factory, nullptr,
                                                                 std::make_shared<MemoryCredentialStore>());
        auto* updates = static_cast<UpdatesController*>(layer->updatesController());
        // No driver check (a web call) in the middle of the figures.
        updates->setDriverCheckDelay(24 * 3600 * 1000);
        // The units present are listed once the library's start has ended.
        processUntil([&] { return updates->isLibraryStarted(); });
        if (updates->deviceListModel()->rowCount() != 1) {
            state.SkipWithError("the unit was not listed");
            break;
        }
        auto prop = [&](const char* p) { return layer->getProperty(p); };
        qobject_cast<QIntProperty*>(prop("/Updates/SelectedComponent"))->setValue(-1);
        qobject_cast<QIntProperty*>(prop("/Updates/SelectedDevice"))->setValue(0);
        auto* completed = qobject_cast<TwoStateProperty*>(prop("/Updates/InstallationCompleted"));
        auto* succeeded = qobject_cast<TwoStateProperty*>(prop("/Updates/InstallationSucceeded"));
        auto* status = qobject_cast<QStringProperty*>(prop("/Updates/Status"));
        QUndoStack* undo = layer->undoStack();
        int installs = 0;
        // One install that must succeed; false (with the benchmark failed) when it does not.
        auto install = [&] {
            completed->setState(false);
            qobject_cast<QStringProperty*>(prop("/Updates/LocalFilePath"))
                ->setString(QUrl::fromLocalFile(path).toString());
            qobject_cast<TwoStateProperty*>(prop("/Updates/InstallUpdate"))->setState(true);
            processUntil([&] { return completed->state(); });
            ++installs;
            if (!completed->state() || !succeeded->state()) {
                std::string text = "install " + std::to_string(installs) + " did not succeed: "
                    + status->string().toStdString();
                state.SkipWithError(text.c_str());
                return false;
            }
            // The simulated unit's own record of commands is not the host's memory.
            units[0]->updateServer().forgetHistory();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return true;
        };
        bool ok = install();
        const size_t afterFirst = heapInUse();
        for (int i = 2; ok && i <= 10; ++i)
            ok = install();
        const size_t afterTen = heapInUse();
        const int stepsAfterTen = undo->count();
        // On to the undo stack's cap.
        const int maxInstalls = 100000;
        while (ok && undo->count() < undo->undoLimit() && installs < maxInstalls)
            ok = install();
        if (ok && undo->count() < undo->undoLimit()) {
            state.SkipWithError("the undo stack never reached its cap");
            ok = false;
        }
        const int installsToCap = installs;
        // Two windows of 200 installs past the cap: in the first the undo
        // stack's own list still takes its final storage (it settles within
        // about twice its cap of steps); the second shows what stays.
        const int window = 200;
        const size_t atCap = heapInUse();
        for (int i = 0; ok && i < window; ++i)
            ok = install();
        const size_t afterFirstWindow = heapInUse();
        for (int i = 0; ok && i < window; ++i)
            ok = install();
        const size_t afterSecondWindow = heapInUse();
        if (!ok)
            break;
        state.counters["succeeded"] = installs;
        state.counters["undo_steps"] = undo->count();
        state.counters["undo_steps_per_install"] = double(stepsAfterTen) / 10;
        state.counters["installs_to_cap"] = installsToCap;
        state.counters["heap_at_cap_KiB"] = double(atCap) / 1024;
        state.counters["heap_per_install_first_10_B"] = (double(afterTen) - double(afterFirst)) / 9;
        state.counters["heap_per_install_200_after_cap_B"] = (double(afterFirstWindow) - double(atCap)) / window;
        state.counters["heap_per_install_next_200_B"] = (double(afterSecondWindow) - double(afterFirstWindow)) / window;
        layer.reset();
    }
}

} // namespace

BENCHMARK(BM_LibraryStart)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplicationStart)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallCycles)->Iterations(1)->Unit(benchmark::kMillisecond);
