/*
 * Declares the application object and the control layer it works with. UpdateUtilityControlLayer
 * holds plain pointers to its four controllers and hands them out through accessors, the updates
 * controller only as a QObject. UpdateUtility shares ownership of the engine and the algorithm
 * factory, and gives access to the engine and the control layer.
 */
#pragma once

// The application object: the QML engine, fonts, registered types, the
// control layer with its four controllers, and the root screen.

#include <memory>

#include <QObject>
#include <QString>

#include "ControlLayer.h"

class AccountController;
class ApplicationController;
class CredentialStore;
class NormalizationAlgorithmFactory;
class QQmlApplicationEngine;
class StatusController;
class UpdatesController;

double getDPIScaleFactor();
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

class UpdateUtilityControlLayer : public ControlLayer {
    Q_OBJECT
public:
    UpdateUtilityControlLayer(NormalizationAlgorithmFactory* factory, QObject* parent,
                              std::shared_ptr<CredentialStore> store = nullptr);

    QObject* updatesController() const;
    AccountController* account() const { return fAccount; }
    ApplicationController* application() const { return fApplication; }
    StatusController* status() const { return fStatus; }

private:
    AccountController* fAccount;
    UpdatesController* fUpdates;
    ApplicationController* fApplication;
    StatusController* fStatus;
};

class UpdateUtility : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool qmlWrapped READ qmlWrapped NOTIFY qmlWrappedChanged)
public:
    explicit UpdateUtility(QObject* parent = nullptr);
    ~UpdateUtility() override;

    bool qmlWrapped() const { return true; }
    // Reads no command line argument: the result is a constant path into the resources built into
    // the program.
    QString getQmlRootFilePathFromCommandLineArg() const { return "qrc:/qml/main.qml"; }
    QQmlApplicationEngine* engine() const { return fEngine.get(); }
    UpdateUtilityControlLayer* controlLayer() const { return fControlLayer; }

    static void qmlRegisterTypes();

public slots:
    void reloadQml();
    double getDpiIndependentFontSize(int fontSize);
    // A page of the maker's web site (host from the settings), always over HTTPS.
    QString siteAddress(const QString& path) const;

signals:
    void qmlWrappedChanged();

private:
    void installFonts();

    QString fRootFile;
    // A shared_ptr fixes its deleter when it is created, so the forward declarations above are
    // enough for these two members.
    std::shared_ptr<QQmlApplicationEngine> fEngine;
    std::shared_ptr<NormalizationAlgorithmFactory> fFactory;
    // Null until a layer is assigned, and controlLayer() returns it unchecked.
    UpdateUtilityControlLayer* fControlLayer = nullptr;
};
