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
        if (handles.count() != units.size())
            state.SkipWithError("not every unit listed");
        state.PauseTiming();
        lib->terminate();
        NrDeviceLib::DestroyDeviceLib(lib);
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
        if (updates->deviceListModel()->rowCount() != int(units.size()))
            state.SkipWithError("not every unit listed");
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

void processUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
}

// Heap in use after 10, 100 and 200 installations of a small local archive
// through the controller, one process, one unit. The control layer's undo
// stack (every progress report is a step) fills to its cap within the first
// hundred; after that nothing may grow.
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
        auto prop = [&](const char* p) { return layer->getProperty(p); };
        qobject_cast<QIntProperty*>(prop("/Updates/SelectedComponent"))->setValue(-1);
        qobject_cast<QIntProperty*>(prop("/Updates/SelectedDevice"))->setValue(0);
        auto* completed = qobject_cast<TwoStateProperty*>(prop("/Updates/InstallationCompleted"));
        auto* succeeded = qobject_cast<TwoStateProperty*>(prop("/Updates/InstallationSucceeded"));
        size_t after10 = 0;
        size_t after100 = 0;
        int ok = 0;
        const int cycles = 200;
        for (int i = 1; i <= cycles; ++i) {
            completed->setState(false);
            qobject_cast<QStringProperty*>(prop("/Updates/LocalFilePath"))
                ->setString(QUrl::fromLocalFile(path).toString());
            qobject_cast<TwoStateProperty*>(prop("/Updates/InstallUpdate"))->setState(true);
            processUntil([&] { return completed->state(); });
            ok += succeeded->state();
            // The simulated unit's own record of commands is not the host's memory.
            units[0]->updateServer().forgetHistory();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (i == 10)
                after10 = heapInUse();
            if (i == 100)
                after100 = heapInUse();
        }
        size_t after200 = heapInUse();
        state.counters["succeeded"] = ok;
        state.counters["heap_after_10_KiB"] = double(after10) / 1024;
        state.counters["heap_after_100_KiB"] = double(after100) / 1024;
        state.counters["heap_after_200_KiB"] = double(after200) / 1024;
        state.counters["growth_per_cycle_10_100_B"] = (double(after100) - double(after10)) / 90;
        state.counters["growth_per_cycle_100_200_B"] = (double(after200) - double(after100)) / 100;
        state.counters["undo_steps"] = layer->undoStack()->count();
        layer.reset();
    }
}

} // namespace

BENCHMARK(BM_LibraryStart)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplicationStart)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallCycles)->Iterations(1)->Unit(benchmark::kMillisecond);
