// Start-up as the user sees it: from the start of the application object to
// the window's first frame, and to the last unit of the list, with 0, 1 and
// the demo's units. Each is measured twice in the same run: the start as it
// was (the device library initialised on the GUI thread before the screens,
// the units identified one after another) as the baseline, and as it is.
//
// Needs a display: xvfb-run -a -s '-screen 0 1280x1024x24' startup_bench
// (QML2_IMPORT_PATH naming the build's qml folder).

#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtWebEngine/QtWebEngine>

#include <cstdlib>
#include <memory>
#include <string>

#include "NrDeviceCenter_Linux.h"
#include "NrDeviceLib.h"
#include "QObjectListModel.h"
#include "UpdateUtility.h"
#include "UpdatesController.h"

#ifndef NR_DEMO_SCENARIO
#define NR_DEMO_SCENARIO ""
#endif

namespace {

QTemporaryDir& home()
{
    static QTemporaryDir dir;
    return dir;
}

QGuiApplication& app()
{
    static int argc = 1;
    static char name[] = "startup_bench";
    static char* argv[] = {name, nullptr};
    static bool once = [] {
        // No keyring and no page engine sandbox; a home of its own for the
        // Quarion interlock and the settings.
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        setenv("HOME", home().path().toUtf8().constData(), 1);
        setenv("XDG_CONFIG_HOME", home().filePath("config").toUtf8().constData(), 1);
        QCoreApplication::setOrganizationName("Norvane");
        QCoreApplication::setApplicationName("Norvane Updater");
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QtWebEngine::initialize();
        return true;
    }();
    (void)once;
    // Left to the end of the process: the page engine does not survive the
    // application object's destruction among the static destructors.
    static QGuiApplication* instance = new QGuiApplication(argc, argv);
    return *instance;
}

// A scenario file with the demo's units, its first Quarion unit, or none.
QString scenario(int units)
{
    if (units >= 8)
        return QString::fromUtf8(NR_DEMO_SCENARIO);
    QString path = home().filePath(QString("scenario-%1.json").arg(units));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        f.write(units == 0 ? "{\"devices\": []}"
                           : "{\"devices\": [{\"family\": \"Quarion\", \"model\": \"floor\", \"location\": \"1-4\","
                             " \"firmwareVersion\": \"0x03200161\"}]}");
    }
    return path;
}

// Runs the event loop (sleeping while there is nothing to do) until done.
bool waitUntil(const std::function<bool()>& done, int ms = 60000)
{
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    tick.start(2);
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// range(0): units (0, 1, 8); range(1): 0 the start as it was, 1 as it is.
void BM_Startup(benchmark::State& state)
{
    app();
    const int units = int(state.range(0));
    const bool now = state.range(1) != 0;
    const QString path = scenario(units);
    if (path.isEmpty() || !QFile::exists(path)) {
        state.SkipWithError("no scenario");
        return;
    }
    setenv("NORVANE_SIMULATION", path.toUtf8().constData(), 1);
    double firstFrameMs = 0;
    double lastUnitMs = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        if (!now) {
            // As it was: every unit identified one after another on this
            // thread, inside the Updates controller, before the screens.
            INrDeviceLib* lib = NrDeviceLib::CreateDeviceLib();
            if (auto* linux = dynamic_cast<NrDeviceCenter_Linux*>(lib))
                linux->setIdentifySideBySide(false);
            lib->initialize(false, &UpdatesController::isDeviceSupported);
        }
        auto utility = std::make_unique<UpdateUtility>();
        QQuickWindow* window = utility->engine()->rootObjects().isEmpty()
            ? nullptr
            : qobject_cast<QQuickWindow*>(utility->engine()->rootObjects().first());
        if (!window) {
            state.SkipWithError("no window");
            return;
        }
        bool framed = false;
        qint64 frameAt = 0;
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
            if (!framed) {
                framed = true;
                frameAt = timer.nsecsElapsed();
            }
        });
        auto* updates = static_cast<UpdatesController*>(utility->controlLayer()->updatesController());
        bool listed = waitUntil([&] {
            return framed && updates->isLibraryStarted() && updates->deviceListModel()->rowCount() == units;
        });
        qint64 listedAt = timer.nsecsElapsed();
        if (!listed) {
            state.SkipWithError("the window or the list did not come");
            return;
        }
        // The last unit may have been listed before the first frame.
        firstFrameMs += double(frameAt) / 1e6;
        lastUnitMs += double(listedAt) / 1e6;
        state.SetIterationTime(double(listedAt) / 1e9);
        state.PauseTiming();
        utility.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["first_frame_ms"] = benchmark::Counter(firstFrameMs, benchmark::Counter::kAvgIterations);
    state.counters["last_unit_listed_ms"] = benchmark::Counter(lastUnitMs, benchmark::Counter::kAvgIterations);
    state.SetLabel(now ? "now" : "baseline: library start on the GUI thread, one unit after another");
    unsetenv("NORVANE_SIMULATION");
}

} // namespace

BENCHMARK(BM_Startup)
    ->ArgsProduct({{0, 1, 8}, {0, 1}})
    ->ArgNames({"units", "now"})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
