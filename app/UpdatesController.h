#pragma once

// "Updates": owns the device library for the run, mirrors its connected
// devices, resolves the user's selection, fetches releases, downloads one (or
// takes a local archive), starts the installation and follows it to its result.

#include <QMap>
#include <QString>
#include <QTemporaryFile>

#include <memory>
#include <thread>

#include "Controller.h"
#include "NrDeviceLib.h"

class DevLibListener;
class Device;
class DownloadTarget;
class DeviceInfo;
class FirmwareUpdatesModel;
class QIntProperty;
class QObjectListModel;
class QRealProperty;
class QStringProperty;
class TwoStateProperty;

class UpdatesController : public Controller {
    Q_OBJECT
    Q_PROPERTY(QObjectListModel* deviceListModel READ deviceListModel WRITE setDeviceListModel
                   NOTIFY deviceListModelChanged)
    Q_PROPERTY(FirmwareUpdatesModel* updateListModel READ updateListModel WRITE setUpdateListModel
                   NOTIFY updateListModelChanged)
    Q_PROPERTY(Device* selectedDevice READ selectedDevice WRITE setSelectedDevice NOTIFY selectedDeviceChanged)
public:
    UpdatesController(const QString& name, ControlLayer* layer, NormalizationAlgorithmFactory* factory,
                      QUndoStack* undoStack, QObject* parent);
    explicit UpdatesController(QObject* parent);
    ~UpdatesController() override;

    static bool isDeviceSupported(NrVariant& deviceInfo);

    void onPropertyChanged() override;

    QObjectListModel* deviceListModel() const { return fDeviceList; }
    FirmwareUpdatesModel* updateListModel() const { return fReleaseModel; }
    Device* selectedDevice() const { return fSelectedDevice; }
    void setDeviceListModel(QObjectListModel* model);
    void setUpdateListModel(FirmwareUpdatesModel* model);
    void setSelectedDevice(Device* device);

    // True once the device library's start has ended and every unit it
    // announced meanwhile has reached the list.
    bool isLibraryStarted() const { return fLibraryStarted; }
    // True while an image is with the library's start of an update (off the
    // GUI thread), until the start's result has arrived.
    bool isUpdateStarting() const { return fStartRunning; }

    // The temporary archive that downloads are written to.
    QString archiveFileName() const { return fArchive.fileName(); }
    // How long a selection waits before its driver check (2000 ms).
    void setDriverCheckDelay(int ms) { fDriverCheckDelayMs = ms; }
    // The web site host of the generic result pages.
    void setSiteHost(const QString& host) { fSiteHost = host; }

signals:
    void deviceListModelChanged();
    void updateListModelChanged();
    void selectedDeviceChanged();
    void fetch(uint32_t productType, uint32_t productId);
    void fetchDrivers(uint32_t productType, uint32_t productId);
    void download(uint64_t updateId, QString fileName);
    void statusText(QString statusText);
    // The device library's start has ended (see isLibraryStarted).
    void libraryStarted();

private slots:
    void refetchDeviceList();
    void addDeviceToDeviceList(DEVHANDLE handle);
    void removeDeviceFromDeviceList(DEVHANDLE handle);
    void fetchDriverUpdates();
    void installFirmwareImage(QString fileName);
    void getUpdatedFirmwareVersion();
    void onFetchUpdatesStarted();
    void onFetchUpdatesError(QString errorString);
    void onFetchUpdatesFinished(bool success);
    void onUpdateInfo(QMap<QString, QString> info);
    void onDownloadStarted();
    void onDownloadError(QString errorString);
    void onDownloadFinished(bool success);
    void onInstallationStarted();
    void onInstallationError();
    void onInstallationFinished();
    void onInstallationProgress(float progress);
    void onFetchDriverUpdatesStarted();
    void onFetchDriverUpdatesError(QString errorString);
    void onFetchDriverUpdatesFinished(bool success);
    void onDriverUpdateInfo(QMap<QString, QString> info);
    void onDeviceConnected(DEVHANDLE deviceHandle);
    void onDeviceDisconnected(DEVHANDLE deviceHandle);
    void onDeviceVerifyingEnvironment(DEVHANDLE deviceHandle);
    void onDeviceVerifiedEnvironment(DEVHANDLE deviceHandle);
    void onDeviceInvalidEnvronment(DEVHANDLE deviceHandle);

private:
    void startFetch();
    void choseRelease(int row);
    void startInstallation();
    void selectDevice(int row);
    void clearSelection();
    void endInstallation(bool succeeded, const QString& status);
    // The end of an image's hand-over to the device, queued from the start's thread.
    void onImageHandedOver(const QString& fileName, unsigned attempt, int outcome, int result);
    // Ends the attempt as a hand-over's outcome says; a handed-over image
    // with a result of 0 or more is left to the device's reports.
    void endHandOver(int outcome, const QString& fileName, int result);
    QString installationErrorText(bool unitLeft) const;
    // Shows what a unit reports now in its row and, when selected, the header.
    void showInstalledVersions(DEVHANDLE handle);
    QString unitGoneText() const;
    QString releaseText(int row, int role) const;
    QString installedVersion() const;
    bool isInstalledRelease(const QString& version) const;
    void dropInstalledReleases();
    uint32_t selectionProductId() const;
    int rowOfHandle(DEVHANDLE handle) const;
    Device* deviceAt(int row) const;
    QString genericPage(const char* page) const;

    DEVHANDLE fSelectedHandle = 0;
    // The device whose update was started last (the selection may have gone).
    DEVHANDLE fInstallingHandle = 0;
    // The unit being updated has left the bus and not come back yet.
    bool fInstallingUnitGone = false;
    unsigned fSelectedComponentHandle = 0;
    DeviceInfo* fTable = nullptr;
    Device* fSelectedDevice = nullptr;
    FirmwareUpdatesModel* fReleaseModel = nullptr;
    QObjectListModel* fDeviceList = nullptr;
    DevLibListener* fListener = nullptr;
    // Initialises the device library (which identifies the units present)
    // away from the GUI thread; the units arrive as queued notifications.
    std::thread fLibraryStart;
    bool fLibraryStarted = false;
    QTemporaryFile fArchive;
    // Each update attempt is numbered; reports of an older (or cancelled)
    // one, from its download or its start, are dropped.
    unsigned fAttempt = 0;
    // The running download's hold on the archive file.
    std::shared_ptr<DownloadTarget> fDownloadTarget;
    // Reads the archive and hands it to the library away from the GUI thread
    // (a unit may switch into update mode for seconds first); its result
    // arrives queued, as the last thing the thread does.
    std::thread fUpdateStart;
    bool fStartRunning = false;
    QString fNewestDriverVersion;
    QString fSiteHost;
    int fDriverCheckDelayMs = 2000;
    // Each release-list fetch is numbered; reports of an older one are dropped.
    unsigned fFetchGeneration = 0;
    bool fFetchRunning = false;

    TwoStateProperty* fIsDeviceConnected = nullptr;
    TwoStateProperty* fIsSupportedDeviceConnected = nullptr;
    TwoStateProperty* fCheckConnectedDevice = nullptr;
    TwoStateProperty* fIsDeviceSelected = nullptr;
    QIntProperty* fSelectedDeviceIndex = nullptr;
    QIntProperty* fSelectedComponent = nullptr;
    TwoStateProperty* fFetch = nullptr;
    TwoStateProperty* fIsFetching = nullptr;
    QStringProperty* fFetchError = nullptr;
    QIntProperty* fCurrentUpdateIndex = nullptr;
    QStringProperty* fCurrentUpdateVersion = nullptr;
    QStringProperty* fCurrentUpdateReleaseDate = nullptr;
    QStringProperty* fCurrentUpdateDescription = nullptr;
    TwoStateProperty* fShowPreUpdateInstruction = nullptr;
    TwoStateProperty* fConfirmUpdate = nullptr;
    TwoStateProperty* fShowEULA = nullptr;
    TwoStateProperty* fShowUpdateIsDonePage = nullptr;
    TwoStateProperty* fInstallUpdate = nullptr;
    TwoStateProperty* fCancelUpdate = nullptr;
    TwoStateProperty* fIsDownloadingFirmwareImage = nullptr;
    TwoStateProperty* fIsInstalling = nullptr;
    QRealProperty* fProgress = nullptr;
    QStringProperty* fStatus = nullptr;
    TwoStateProperty* fInstallationCompleted = nullptr;
    TwoStateProperty* fInstallationSucceeded = nullptr;
    QStringProperty* fPreUpdateUrl = nullptr;
    QStringProperty* fPostUpdateUrl = nullptr;
    QStringProperty* fFailUpdateUrl = nullptr;
    QStringProperty* fEULA = nullptr;
    QStringProperty* fLatestDriverVersion = nullptr;
    QStringProperty* fLocalFilePath = nullptr;
};
