/*
 * Sets up the QML application: fonts, type registrations, the controllers and the engine that
 * loads the root screen. UpdateUtility's constructor runs these steps in a fixed order, because
 * the QML code can use only what exists or is registered when it loads. UpdateUtilityControlLayer
 * creates the controllers and links update messages to the status display. The free functions
 * supply the font scale and a message handler that writes to stderr.
 */
#include "UpdateUtility.h"

#include <QDebug>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QScreen>
#include <QStringList>
#include <QtQml>

#include <cstdio>

#include "AccountController.h"
#include "AppSettings.h"
#include "ApplicationController.h"
#include "Device.h"
#include "MapListModel.h"
#include "NormalizationAlgorithm.h"
#include "NrString.h"
#include "NrVariant.h"
#include "UpdatesController.h"
#include "WebWorkers.h"

// qRegisterMetaType needs these declarations for types Qt doesn't know, and they have to come
// before its first use for them in qmlRegisterTypes.
Q_DECLARE_METATYPE(NrString)
Q_DECLARE_METATYPE(NrVariant)

double getDPIScaleFactor()
{
    // The cast gives null when there is no application object or it isn't a GUI one; screens are
    // then not queried and the factor is 1.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    QList<QScreen*> screens = app ? QGuiApplication::screens() : QList<QScreen*>();
    if (screens.isEmpty())
        return 1.0;
    // Only the first screen counts. At 96 dots per inch the factor is 1.0, at 120 it is 0.8, and
    // at 72 about 1.33.
    double dpi = screens.first()->logicalDotsPerInchX();
    // A screen that reports no density is taken as the reference one.
    return dpi < 1.0 ? 1.0 : 96.0 / dpi;
}

// Severity and source position are dropped, so a warning looks the same as a debug line. The flush
// after each message gets the text out even if the process ends right afterwards.
void messageHandler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    QByteArray text = message.toUtf8();
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

UpdateUtilityControlLayer::UpdateUtilityControlLayer(NormalizationAlgorithmFactory* factory, QObject* parent,
                                                     std::shared_ptr<CredentialStore> store)
    : ControlLayer(factory, parent)
{
    // The credential store is moved on to the account controller, so the parameter must not be
    // used after this line. All four controllers share one factory and one undo stack.
    fAccount = new AccountController("Account", this, factory, undoStack(), this, std::move(store));
    registerController(fAccount);
    fUpdates = new UpdatesController("Updates", this, factory, undoStack(), this);
    registerController(fUpdates);
    fApplication = new ApplicationController("Application", this, factory, undoStack(), this);
    registerController(fApplication);
    fStatus = new StatusController("Status", this, factory, undoStack(), this);
    registerController(fStatus);
    // Both ends have to exist by now, which is why the connection comes last.
    connect(fUpdates, &UpdatesController::statusText, fStatus, &StatusController::setStatusText);
}

QObject* UpdateUtilityControlLayer::updatesController() const
{
    return fUpdates;
}

UpdateUtility::UpdateUtility(QObject* parent) : QObject(parent)
{
    fEngine = std::make_shared<QQmlApplicationEngine>();
    fFactory = std::make_shared<NormalizationAlgorithmFactory>();
    fRootFile = "qrc:/qml/main.qml";
    qDebug().noquote() << "Using " + fRootFile + " as root qml source";
    // The application font is set before any screen is loaded, so the first items are already
    // created with it.
    installFonts();
    // Has to come before load, or an import of the "UpdateUtility" module in the root file would
    // fail.
    qmlRegisterTypes();
    fControlLayer = new UpdateUtilityControlLayer(fFactory.get(), this);
    QQmlContext* context = fEngine->rootContext();
    // Context properties are set before loading, so bindings find these names on their first
    // evaluation.
    context->setContextProperty("ScriptRoot", this);
    context->setContextProperty("ControlLayer", fControlLayer);
    context->setContextProperty("UpdatesController", fControlLayer->updatesController());
    fEngine->clearComponentCache();
    fEngine->load(QUrl(fRootFile));
}

// The base class deletes child objects only after this body has run, so the engine reference is
// given up before that.
UpdateUtility::~UpdateUtility()
{
    fFactory.reset();
    // The screens go before any controller they read.
    fEngine.reset();
}

void UpdateUtility::installFonts()
{
    const char* fonts[] = {"Roboto-Black.ttf",        "Roboto-BlackItalic.ttf", "Roboto-Bold.ttf",
                           "Roboto-BoldItalic.ttf",   "Roboto-Italic.ttf",      "Roboto-Light.ttf",
                           "Roboto-LightItalic.ttf",  "Roboto-Medium.ttf",      "Roboto-MediumItalic.ttf",
                           "Roboto-Regular.ttf",      "Roboto-Thin.ttf",        "Roboto-ThinItalic.ttf"};
    for (const char* name : fonts) {
        QFile file(QString(":/fonts/") + name);
        // addApplicationFontFromData returns -1 for data it can't use. A font that fails is only
        // reported, and the loop goes on with the rest.
        if (!file.open(QIODevice::ReadOnly) || QFontDatabase::addApplicationFontFromData(file.readAll()) < 0)
            qWarning().noquote() << QString("Can't install font: ") + name;
    }
    QFont font = QFontDatabase().font("Roboto", "Regular", 10);
    // The factor cancels the screen's density: 10 points become 8 at 120 dots per inch, which is
    // about 13.3 pixels, the same as 10 points at 96.
    font.setPointSizeF(10.0 * getDPIScaleFactor());
    QGuiApplication::setFont(font);
}

void UpdateUtility::qmlRegisterTypes()
{
    // Registering the names lets these types travel as arguments through queued connections.
    qRegisterMetaType<NrString>("NrString");
    qRegisterMetaType<NrVariant>("NrVariant");
    qRegisterMetaType<QStringList>("QStringList");
    registerWorkerTypes();
    // DevLibListener registers the same two handle types; repeating a registration under the same
    // name is harmless, so neither place depends on the other having run.
    qRegisterMetaType<DEVHANDLE>("DEVHANDLE");
    qRegisterMetaType<COMPHANDLE>("COMPHANDLE");
    qRegisterMetaType<QMap<QVariant, QVariant>>("QMap<QVariant, QVariant>");
    const char* uri = "UpdateUtility";
    // Uncreatable types can be named in QML, for instance as property types, but an attempt to
    // instantiate one reports the given text.
    qmlRegisterUncreatableType<UpdateUtility>(uri, 1, 0, "UpdateUtility",
                                              "UpdateUtility object can not be instantiated from Qml");
    qmlRegisterUncreatableType<Device>(uri, 1, 0, "Device", "Device object can not be instantiated from Qml");
    qmlRegisterUncreatableType<DeviceComponent>(uri, 1, 0, "DeviceComponent",
                                                "DeviceComponent object can not be instantiated from Qml");
    qmlRegisterUncreatableType<FirmwareUpdatesModel>(uri, 1, 0, "FirmwareUpdatesModel",
                                                     "FirmwareUpdatesModel object can not be instantiated from Qml");
}

void UpdateUtility::reloadQml()
{
    // Without clearing the cache, the engine could reuse components it has already compiled and
    // miss changed files.
    fEngine->clearComponentCache();
    fEngine->load(QUrl(fRootFile));
}

double UpdateUtility::getDpiIndependentFontSize(int fontSize)
{
    // The result is a fractional point size: 12 gives 9.6 at 120 dots per inch.
    return fontSize * getDPIScaleFactor();
}

QString UpdateUtility::siteAddress(const QString& path) const
{
    // The path is appended unchanged, so it has to bring its own leading slash.
    return "https://" + AppSettings::siteHost() + path;
}
