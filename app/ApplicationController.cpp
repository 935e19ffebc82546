/*
 * Publishes the updater's name and version and looks for a newer release on request. Setting Fetch
 * to true starts a worker; its signals turn IsFetching on and off and feed fNewestSeen with the
 * highest version reported. Only when the worker finishes with success is that version compared
 * with the program's own and put in LatestAvailableVersion. StatusController is separate and just
 * holds one text.
 */
#include "ApplicationController.h"

#include <QDebug>
#include <QThread>

#include "NrVersion.h"
#include "QStringProperty.h"
#include "TwoStateProperty.h"
#include "WebWorkers.h"

namespace {

constexpr uint32_t kUpdaterProductType = 48;
constexpr uint32_t kUpdaterProductId = 0x190100;

// Versions are compared through this number, not as text, where "10.0" would sort before "9.0".
unsigned versionOf(const QString& text)
{
    return StringToNrVersionInt(text.toUtf8().constData());
}

} // namespace

ApplicationController::ApplicationController(const QString& name, ControlLayer* layer,
                                             NormalizationAlgorithmFactory* factory, QUndoStack* undoStack,
                                             QObject* parent)
    : Controller(name, layer, factory, undoStack, parent)
{
    const int length = QStringProperty::DefaultMaximumLength;
    fName = createNonUndoableProperty<QStringProperty>("Name", "Norvane Updater", true, length);
    fVersion = createNonUndoableProperty<QStringProperty>("Version", "1.09", true, length);
    fLatestAvailableVersion = createNonUndoableProperty<QStringProperty>("LatestAvailableVersion", "1.09", true,
                                                                         length);
    fDeviceFamily = createNonUndoableProperty<QStringProperty>("DeviceFamily", kSupportedDeviceFamily, true, length);
    fFetch = createNonUndoableProperty<TwoStateProperty>("Fetch", false);
    fIsFetching = createNonUndoableProperty<TwoStateProperty>("IsFetching", false);
}

void ApplicationController::onPropertyChanged()
{
    if (sender() == fFetch && fFetch->state()) {
        // Reset first, so that setting it to true again is a new change and starts another check.
        // The reset itself comes back here and is ignored, as the state is then false.
        fFetch->setState(false);
        fetchUpdates();
    }
}

void ApplicationController::fetchUpdates()
{
    QThread* thread = nullptr;
    auto* worker = WorkerLaunch::create<FetchUpdatesWorker>(thread);
    // All connections are made before the thread starts, so no early signal is lost.
    connect(worker, &FetchUpdatesWorker::started, this, &ApplicationController::onFetchUpdatesStarted);
    connect(worker, &FetchUpdatesWorker::updateInfo, this, &ApplicationController::onUpdateInfo);
    connect(worker, &FetchUpdatesWorker::error, this, &ApplicationController::onFetchUpdatesError);
    connect(worker, &FetchUpdatesWorker::finished, this, &ApplicationController::onFetchUpdatesFinished);
    thread->start();
    // The request goes to this worker alone: a signal connected to every
    // launched worker would reach older ones still running too.
    QMetaObject::invokeMethod(worker, "fetchUpdates", Qt::QueuedConnection, Q_ARG(uint32_t, kUpdaterProductType),
                              Q_ARG(uint32_t, kUpdaterProductId));
    emit fetch(kUpdaterProductType, kUpdaterProductId);
}

void ApplicationController::onFetchUpdatesStarted()
{
    qDebug("void ApplicationController::onFetchUpdatesStarted()");
    fIsFetching->setState(true);
}

// May run several times in one check and keeps only the highest version: after "3.00" and then
// "2.00", fNewestSeen is still "3.00".
void ApplicationController::onUpdateInfo(QMap<QString, QString> info)
{
    qDebug("void ApplicationController::onUpdateInfo(QMap<QString, QString>)");
    QString version = info.value("version");
    qDebug().noquote() << "version: " + version;
    if (versionOf(version) > versionOf(fNewestSeen))
        fNewestSeen = version;
}

// Only logged. IsFetching is left alone here, because onFetchUpdatesFinished() clears it.
void ApplicationController::onFetchUpdatesError(QString errorString)
{
    qDebug("void ApplicationController::onFetchUpdatesError(QString)");
    qDebug().noquote() << errorString;
}

void ApplicationController::onFetchUpdatesFinished(bool success)
{
    qDebug("void ApplicationController::onFetchUpdatesFinished(bool)");
    fIsFetching->setState(false);
    // A failed check or a version no higher than our own leaves the shown value as it was. With
    // "1.09" running, a reported "1.09" changes nothing.
    if (success && !fNewestSeen.isEmpty() && versionOf(fNewestSeen) > versionOf(fVersion->string()))
        fLatestAvailableVersion->setString(fNewestSeen);
}

StatusController::StatusController(const QString& name, ControlLayer* layer, NormalizationAlgorithmFactory* factory,
                                   QUndoStack* undoStack, QObject* parent)
    : Controller(name, layer, factory, undoStack, parent)
{
    fText = createNonUndoableProperty<QStringProperty>("Text", "", true, QStringProperty::DefaultMaximumLength);
}

void StatusController::setStatusText(QString text)
{
    fText->setString(text);
}
