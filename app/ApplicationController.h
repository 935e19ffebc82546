/*
 * ApplicationController turns a true value in Fetch into one worker run, whose signals arrive at
 * the private slots and end in the version properties. StatusController only passes text from its
 * slot to a property. Both make their properties in the constructor.
 */
#pragma once

// "Application": the program's name and version, and the check for a newer
// release of the updater itself. "Status": the status bar's text.

#include <QMap>
#include <QString>

#include "Controller.h"

class QStringProperty;
class TwoStateProperty;

constexpr const char* kSupportedDeviceFamily = "Embrix";

class ApplicationController : public Controller {
    Q_OBJECT
public:
    ApplicationController(const QString& name, ControlLayer* layer, NormalizationAlgorithmFactory* factory,
                          QUndoStack* undoStack, QObject* parent);

    void onPropertyChanged() override;

signals:
    void fetch(uint32_t productType, uint32_t productId);

private slots:
    void fetchUpdates();
    void onFetchUpdatesStarted();
    void onUpdateInfo(QMap<QString, QString> info);
    void onFetchUpdatesError(QString errorString);
    void onFetchUpdatesFinished(bool success);

private:
    QStringProperty* fName;
    QStringProperty* fVersion;
    QStringProperty* fLatestAvailableVersion;
    QStringProperty* fDeviceFamily;
    TwoStateProperty* fFetch;
    TwoStateProperty* fIsFetching;
    // Kept from one check to the next, so it only ever rises; empty until a version is reported.
    QString fNewestSeen;
};

class StatusController : public Controller {
    Q_OBJECT
public:
    StatusController(const QString& name, ControlLayer* layer, NormalizationAlgorithmFactory* factory,
                     QUndoStack* undoStack, QObject* parent);

    // Nothing to react to: the text only goes out.
    void onPropertyChanged() override {}

public slots:
    void setStatusText(QString text);

private:
    QStringProperty* fText;
};
