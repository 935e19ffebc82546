// The updater program.

#include <QDebug>
#include <QGuiApplication>
#include <QSettings>
#include <QtWebEngine/QtWebEngine>

#include <memory>

#include "AppSettings.h"
#include "UpdateUtility.h"
#include "WebWorkers.h"

// A guard against a second instance; it never reports one running, so a
// second start is an independent program.
class SingleApplicationInstancePrivate {
public:
    virtual ~SingleApplicationInstancePrivate() = default;
};

class SingleApplicationInstance {
public:
    explicit SingleApplicationInstance(const QString&) : fPrivate(std::make_shared<SingleApplicationInstancePrivate>())
    {
    }
    virtual ~SingleApplicationInstance() = default;
    bool isRunning() const { return false; }

private:
    std::shared_ptr<SingleApplicationInstancePrivate> fPrivate;
};

int main(int argc, char* argv[])
{
    QCoreApplication::setOrganizationName(AppSettings::kOrganization);
    QCoreApplication::setApplicationName(AppSettings::kApplication);
    QCoreApplication::setAttribute(Qt::AA_UseOpenGLES, true);
    auto guard = std::make_unique<SingleApplicationInstance>("Global\\NorvaneUpdaterMutex");
    if (guard->isRunning()) {
        qDebug("Application is already running");
        return 0;
    }
    auto systemSettings = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::SystemScope,
                                                      AppSettings::kOrganization, AppSettings::kApplication);
    AppSettings::useIniFormat();
    qDebug().noquote() << systemSettings->fileName();
    qInstallMessageHandler(messageHandler);

    // Qt 5.15 wants the HTML view set up before the application object.
    QtWebEngine::initialize();
    auto app = std::make_unique<QGuiApplication>(argc, argv);
    auto utility = std::make_unique<UpdateUtility>();
    int result = app->exec();
    utility.reset();
    // A web call still running when the window closed ends within its own
    // time-outs; wait a little for it rather than exit under it.
    WorkerLaunch::waitForAll(5000);
    app.reset();
    systemSettings.reset();
    guard.reset();
    return result;
}
