/*
 * Takes a connected unit from selection through release list, download and hand-over of the image
 * to the end of its installation, and publishes each stage through properties. A property change
 * that reaches onPropertyChanged is dispatched by its sender to the method that carries it out.
 * Workers fetch lists and download archives, while plain threads start the device library and hand
 * it the image; their results return to this object as signals or queued calls. Reports of the
 * library come in through fListener. fFetchGeneration, fAttempt and IsInstalling decide whether a
 * late report still counts. A device has to be selected, and a release row or local path set,
 * before InstallUpdate is raised.
 */
#include "UpdatesController.h"

#include <new>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include "AppSettings.h"
#include "DevLibListener.h"
#include "Device.h"
#include "DeviceInfo.h"
#include "MapListModel.h"
#include "NrVersion.h"
#include "QIntProperty.h"
#include "QObjectListModel.h"
#include "QRealProperty.h"
#include "QStringProperty.h"
#include "TwoStateProperty.h"
#include "WebWorkers.h"

namespace {

const char* kTablePath = ":/supported_devices/supported_devices.json";
constexpr uint32_t kFirmwareProductType = 5;
constexpr uint32_t kDriverProductType = 4;
const char* kGenericPostUpdatePage = "/support/fwupdatetutorials/generic/post-update.html";
const char* kGenericFailedUpdatePage = "/support/fwupdatetutorials/generic/failed-update.html";

// Roles under which a release row keeps its texts. onUpdateInfo writes with them and releaseText
// reads with them, so the numbers must agree with the ones the model uses; 257 is Qt::UserRole +
// 1.
enum ReleaseRole {
    kDescription = 257,
    kReleaseDate = 258,
    kVersion = 259,
    kId = 260,
    kPreUpdateUrl = 261,
    kPostUpdateUrl = 262,
    kFailUpdateUrl = 263,
};

// A value that holds no string gives an empty text. The byte length is passed along, so the
// conversion does not depend on a terminating zero.
QString textOf(const NrVariant& value)
{
    const NrString* text = value.getString();
    return text ? QString::fromUtf8(text->getChars(), static_cast<int>(text->getByteLength())) : QString();
}

// With no library, or when the library leaves the name out, the result is empty. The lookup goes
// through a const reference, which cannot select a non-const operator[].
QString officialName(DEVHANDLE handle)
{
    NrVariant info;
    if (INrDeviceLib* library = NrDeviceLib::SharedDeviceLibInstance())
        library->getDeviceInfo(handle, info);
    const NrVariant& read = info;
    return textOf(read["DeviceOfficialName"]);
}

// Handle 0 stands for "no unit", the value clearSelection stores, and is answered without asking
// the library.
bool isConnected(DEVHANDLE handle)
{
    INrDeviceLib* library = NrDeviceLib::SharedDeviceLibInstance();
    return library && handle != 0 && library->isDeviceConnected(handle);
}

// Versions are compared through this number: by equality for releases, by order for drivers.
// isInstalledRelease takes 0 to mean that the text names no version.
unsigned versionOf(const QString& text)
{
    return StringToNrVersionInt(text.toUtf8().constData());
}

// A page address from the service, shown in the HTML view: only web
// addresses, and over HTTPS.
QString webAddress(const QString& text)
{
    QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return QString();
    if (url.scheme() == "http")
        url.setScheme("https");
    return url.scheme() == "https" ? url.toString(QUrl::FullyEncoded) : QString();
}

// Appends query members with "?" or, when the address has a query, "&".
QString withQuery(const QString& address, const QString& members)
{
    return address + (address.contains('?') ? "&" : "?") + members;
}

QString encoded(const QString& text)
{
    // A version such as "1.0 b&c" becomes "1.0%20b%26c"; left as it is, its "&" would start
    // another query member.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// How the hand-over of an image to the device ended.
enum HandOver { kHandedOver, kNotOpened, kNotRegular, kNoBytes, kNothingRead };

// Reads the archive and asks the library to start the update; runs away from
// the GUI thread. result: the library's, for kHandedOver.
int handOver(const QString& fileName, DEVHANDLE device, unsigned component, int& result)
{
    // Opened without waiting, and only a regular file is read: a pipe put
    // there since the check must not hold the start for ever.
    const QByteArray path = QFile::encodeName(fileName);
    // O_NONBLOCK lets the open of a pipe return at once when no writer is there, and makes no
    // difference to reading a regular file. O_CLOEXEC keeps the descriptor out of programs this
    // process may start.
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return kNotOpened;
    struct stat st;
    // Asks about the open descriptor and not the path, so the file checked is the file read even
    // if the path is replaced in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return kNotRegular;
    }
    QFile file;
    // Once this succeeds the QFile closes the descriptor, on the early returns below as well. When
    // it fails the descriptor is still ours, hence the explicit close.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return kNotOpened;
    }
    if (file.size() == 0)
        return kNoBytes;
    // Running out of memory while reading or while building the buffer must be caught here: on the
    // start thread an exception that leaves the thread function would end the whole process.
    try {
        QByteArray bytes = file.readAll();
        file.close();
        if (bytes.isEmpty())
            return kNothingRead;
        NrBuffer image(bytes.constData(), static_cast<unsigned long long>(bytes.size()));
        bytes.clear();
        NrString tag("No Tag");
        INrDeviceLib* library = NrDeviceLib::SharedDeviceLibInstance();
        // A missing library is also reported as kHandedOver, with an error code in result, so
        // endHandOver judges it by the same test as a refusal by startUpdate. A component of 0
        // means that no component was chosen.
        result = library ? library->startUpdate(device, image, tag, nullptr, component) : NRERR_DEVLIB_NOT_PROVIDED;
        return kHandedOver;
    } catch (const std::bad_alloc&) {
        // An archive too large to hold in memory.
        return kNothingRead;
    }
}

} // namespace

// Sets up no properties, models or listener. The null fListener is how the destructor and
// onPropertyChanged recognise such a controller and leave at once.
UpdatesController::UpdatesController(QObject* parent) : Controller(QString(), nullptr, nullptr, nullptr, parent) {}

UpdatesController::UpdatesController(const QString& name, ControlLayer* layer, NormalizationAlgorithmFactory* factory,
                                     QUndoStack* undoStack, QObject* parent)
    : Controller(name, layer, factory, undoStack, parent),
      fArchive(QDir::temp().absoluteFilePath("XXXXXX.imgar")),
      fSiteHost(AppSettings::siteHost())
{
    // Queued calls and signals between threads can only carry argument types known to Qt's
    // meta-object system, so this comes before any worker is created.
    registerWorkerTypes();
    fTable = new DeviceInfo(kTablePath, this);
    // A separate object from those in the device list, so the selection's data outlive the
    // clearing of the list in refetchDeviceList.
    fSelectedDevice = new Device(fTable, this);

    const int length = QStringProperty::DefaultMaximumLength;
    auto twoState = [this](const char* name) { return createNonUndoableProperty<TwoStateProperty>(name, false); };
    auto text = [this, length](const char* name) {
        return createNonUndoableProperty<QStringProperty>(name, "", true, length);
    };
    // -1, the starting value, means that nothing is chosen: selectDevice, choseRelease,
    // startInstallation and the component lookups all test for it.
    auto number = [this](const char* name) {
        return createNonUndoableProperty<QIntProperty>(name, -1, -1, 2147483647);
    };
    fIsDeviceConnected = twoState("IsDeviceConnected");
    fIsSupportedDeviceConnected = twoState("IsSupportedDeviceConnected");
    fCheckConnectedDevice = twoState("CheckConnectedDevice");
    fIsDeviceSelected = twoState("IsDeviceSelected");
    fSelectedDeviceIndex = number("SelectedDevice");
    fSelectedComponent = number("SelectedComponent");
    fFetch = twoState("Fetch");
    fIsFetching = twoState("IsFetching");
    fFetchError = text("FetchError");
    fCurrentUpdateIndex = number("CurrentUpdateIndex");
    fCurrentUpdateVersion = text("CurrentUpdateVersion");
    fCurrentUpdateReleaseDate = text("CurrentUpdateReleaseDate");
    fCurrentUpdateDescription = text("CurrentUpdateDescription");
    fShowPreUpdateInstruction = twoState("ShowPreUpdateInstruction");
    fConfirmUpdate = twoState("ConfirmUpdate");
    fShowEULA = twoState("ShowEULA");
    fShowUpdateIsDonePage = twoState("ShowUpdateIsDonePage");
    fInstallUpdate = twoState("InstallUpdate");
    fCancelUpdate = twoState("CancelUpdate");
    fIsDownloadingFirmwareImage = twoState("IsDownloadingFirmwareImage");
    fIsInstalling = twoState("IsInstalling");
    fProgress = createUndoableProperty<QRealProperty>("Progress", 0.0, 0.0, 1.0, true, tr("Progress"), "%.0f %%",
                                                      0ul);
    fStatus = text("Status");
    fInstallationCompleted = twoState("InstallationCompleted");
    fInstallationSucceeded = twoState("InstallationSucceeded");
    fPreUpdateUrl = text("PreUpdateUrl");
    fPostUpdateUrl = text("PostUpdateUrl");
    fFailUpdateUrl = text("FailUpdateUrl");
    fEULA = text("EULA");
    fLatestDriverVersion = text("LatestDriverVersion");
    fLocalFilePath = text("LocalFilePath");

    fReleaseModel = new FirmwareUpdatesModel(this);
    fDeviceList = new QObjectListModel(QList<QObject*>(), this);

    // Creates the file under a name that stays its name for the whole run.
    if (fArchive.open())
        fArchive.close();

    QFile eula(":/eula/EULA.txt");
    if (eula.open(QIODevice::ReadOnly)) {
        QByteArray bytes = eula.readAll();
        // The text ends at the first zero byte, if there is one: "abc\0def" shows "abc". When the
        // resource cannot be opened the property keeps its empty text.
        int zero = bytes.indexOf('\0');
        fEULA->setString(QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero)));
    }

    // The connections are made before the library gets this listener and is initialized, so the
    // units announced while it starts already find their slots.
    fListener = new DevLibListener(this);
    connect(fListener, &DevLibListener::deviceUpdateStarting, this, &UpdatesController::onInstallationStarted);
    connect(fListener, &DevLibListener::deviceUpdateStatus, this, &UpdatesController::onInstallationProgress);
    connect(fListener, &DevLibListener::deviceUpdateFinished, this, &UpdatesController::onInstallationFinished);
    connect(fListener, &DevLibListener::deviceUpdateFailed, this, &UpdatesController::onInstallationError);
    // A device that ends its update as cancelled (some report their start
    // errors so) has not been updated: that is a failed installation.
    connect(fListener, &DevLibListener::deviceUpdateCanceled, this, &UpdatesController::onInstallationError);
    connect(fListener, &DevLibListener::deviceConnect, this, &UpdatesController::onDeviceConnected);
    connect(fListener, &DevLibListener::deviceDisconnect, this, &UpdatesController::onDeviceDisconnected);
    connect(fListener, &DevLibListener::deviceVerifyingEnvironment, this,
            &UpdatesController::onDeviceVerifyingEnvironment);
    connect(fListener, &DevLibListener::deviceVerifiedEnvironment, this,
            &UpdatesController::onDeviceVerifiedEnvironment);
    connect(fListener, &DevLibListener::deviceInvalidEnvironment, this,
            &UpdatesController::onDeviceInvalidEnvronment);

    NrDeviceLib::CreateDeviceLib();
    if (INrDeviceLib* library = NrDeviceLib::SharedDeviceLibInstance()) {
        library->setNotificationDelegate(fListener, nullptr);
        // Identifying the units present takes seconds: the window comes
        // first and the list fills in as each unit is announced (queued).
        // The end of the start is posted after those notices, so it arrives
        // after them.
        auto started = [this] {
            // Runs in this object's thread, not in the start thread, because it is posted to this
            // object. onDeviceConnected can therefore read the flag without a lock.
            fLibraryStarted = true;
            emit libraryStarted();
        };
        try {
            fLibraryStart = std::thread([this, library, started] {
                library->initialize(false, &UpdatesController::isDeviceSupported);
                QMetaObject::invokeMethod(this, started, Qt::QueuedConnection);
            });
        } catch (const std::system_error&) {
            // No thread could be created, so the library is initialized right here and the
            // constructor waits for it. The notice is still queued, so libraryStarted is emitted
            // after the constructor has returned and its creator had a chance to connect.
            library->initialize(false, &UpdatesController::isDeviceSupported);
            QMetaObject::invokeMethod(this, started, Qt::QueuedConnection);
        }
    }
    // The start thread may still be identifying units, so this list can be empty or partial. As
    // long as no device is selected, onDeviceConnected rebuilds it for each unit that is
    // announced.
    refetchDeviceList();
}

UpdatesController::~UpdatesController()
{
    if (!fListener)
        return; // the unnamed controller owns no library
    // Both threads call into the library, so they have to end before it is terminated and
    // destroyed below. Closing the program soon after its start therefore waits until initialize
    // has returned.
    if (fLibraryStart.joinable())
        fLibraryStart.join();
    // An image still being handed over reaches its device first; the result
    // posted to this controller is dropped with it.
    if (fUpdateStart.joinable())
        fUpdateStart.join();
    // A download still running writes nothing from here on, so the archive
    // file goes with this controller and nothing is left in the temporary folder.
    if (fDownloadTarget)
        fDownloadTarget->giveUp();
    if (INrDeviceLib* library = NrDeviceLib::SharedDeviceLibInstance()) {
        // No family can stop an update once it writes the unit (the library
        // does not provide cancelUpdate): terminate waits for every running
        // update to end, so no engine writes flash under freed objects.
        library->setNotificationDelegate(nullptr, nullptr);
        library->terminate();
        NrDeviceLib::DestroyDeviceLib(library);
    }
}

// Handed to the library as a callback for initialize, which normally runs on the start thread. It
// builds a table of its own for each call instead of touching fTable, which belongs to the
// controller's thread.
bool UpdatesController::isDeviceSupported(NrVariant& deviceInfo)
{
    DeviceInfo table(kTablePath, nullptr);
    const NrVariant& info = deviceInfo;
    return table.isDeviceSupported(info["DeviceMidiId"].toUInt32());
}

// The former model is not deleted here; the one made in the constructor remains a child of this
// controller. The new model must not be null, because the device methods use fDeviceList without
// testing it.
void UpdatesController::setDeviceListModel(QObjectListModel* model)
{
    if (fDeviceList != model) {
        fDeviceList = model;
        emit deviceListModelChanged();
    }
}

void UpdatesController::setUpdateListModel(FirmwareUpdatesModel* model)
{
    if (fReleaseModel != model) {
        fReleaseModel = model;
        emit updateListModelChanged();
    }
}

void UpdatesController::setSelectedDevice(Device* device)
{
    if (fSelectedDevice != device) {
        fSelectedDevice = device;
        emit selectedDeviceChanged();
    }
}

// sender() is only set while a signal is being delivered, so a direct call does nothing. Several
// properties serve as commands: CheckConnectedDevice, ConfirmUpdate and CancelUpdate are lowered
// again by their own branch, so that the next raise is a change once more. The nested call this
// causes finds the state false and does nothing.
void UpdatesController::onPropertyChanged()
{
    QObject* changed = sender();
    if (!changed || !fListener)
        return;
    if (changed == fFetch) {
        startFetch();
    } else if (changed == fCheckConnectedDevice) {
        if (fCheckConnectedDevice->state()) {
            fCheckConnectedDevice->setState(false);
            refetchDeviceList();
        }
    } else if (changed == fInstallUpdate) {
        if (fInstallUpdate->state())
            startInstallation();
    } else if (changed == fCurrentUpdateIndex) {
        choseRelease(fCurrentUpdateIndex->value());
    } else if (changed == fConfirmUpdate) {
        if (fConfirmUpdate->state()) {
            fCurrentUpdateDescription->setString(releaseText(fCurrentUpdateIndex->value(), kDescription));
            fConfirmUpdate->setState(false);
        }
    } else if (changed == fSelectedDeviceIndex) {
        selectDevice(fSelectedDeviceIndex->value());
    } else if (changed == fSelectedComponent) {
        // Only the clearing of the component is handled here. The handle for a chosen row is
        // looked up in selectDevice, so the component row has to be set before the device row for
        // it to be picked up there.
        if (fSelectedComponent->value() == -1)
            fSelectedComponentHandle = 0;
    } else if (changed == fIsDeviceSelected) {
        if (!fIsDeviceSelected->state()) {
            // Leaving the device leaves its release too.
            fCurrentUpdateIndex->setValue(-1);
            // While a device was selected, units were only added to or removed from the list. Now
            // it is rebuilt from the library, which also empties the release list and sets the two
            // connection flags afresh.
            refetchDeviceList();
        }
    } else if (changed == fCancelUpdate) {
        if (fCancelUpdate->state()) {
            // A download is given up: its file and its later reports with it.
            // An update already writing the unit goes on in the library.
            ++fAttempt;
            if (fDownloadTarget) {
                fDownloadTarget->giveUp();
                fDownloadTarget.reset();
            }
            fIsDownloadingFirmwareImage->setState(false);
            // With this down, later reports of the library change nothing. The new attempt number
            // does the same for the reports of the download worker and the start thread, even
            // after another installation has begun.
            fIsInstalling->setState(false);
            fInstallationCompleted->setState(true);
            fInstallationSucceeded->setState(false);
            fStatus->setString(tr("Firmware update has been canceled"));
            fCancelUpdate->setState(false);
        }
    } else if (changed == fLocalFilePath) {
        // startInstallation empties the path after it has set the addresses of the result pages.
        // That change must be ignored here, or those pages would be lost while the installation
        // runs.
        if (!fLocalFilePath->string().isEmpty()) {
            // A local archive replaces the chosen release, so a later start can
            // never download a stale one instead.
            fCurrentUpdateIndex->setValue(-1);
            // Setting the index to -1 makes choseRelease return without touching the addresses, so
            // those of the dropped release are cleared here. startInstallation fills in the
            // generic result pages later.
            fPreUpdateUrl->setString("");
            fPostUpdateUrl->setString("");
            fFailUpdateUrl->setString("");
        }
    }
}

// ---------------------------------------------------------------- devices

Device* UpdatesController::deviceAt(int row) const
{
    // Null when the row holds something other than a Device, which is why the loops over the list
    // test each result.
    return qobject_cast<Device*>(fDeviceList->get(row));
}

// The -1 for "not listed" is also the value of SelectedDevice for "none", so
// removeDeviceFromDeviceList can store the result as it is.
int UpdatesController::rowOfHandle(DEVHANDLE handle) const
{
    for (int row = 0; row < fDeviceList->rowCount(); ++row)
        if (Device* d = deviceAt(row))
            if (d->handle() == handle)
                return row;
    return -1;
}

// Both flags go down first and rise together only when the library lists at least one unit;
// startFetch refuses to work without them. The releases go as well, since they were fetched for a
// unit of the old list.
void UpdatesController::refetchDeviceList()
{
    fDeviceList->clear();
    fReleaseModel->clear();
    fIsDeviceConnected->setState(false);
    fIsSupportedDeviceConnected->setState(false);
    INrDeviceLib* library = NrDeviceLib::SharedDeviceLibInstance();
    if (!library)
        return;
    NrArray<unsigned int> handles;
    library->getConnectedDevices(handles);
    if (handles.count() == 0)
        return;
    fIsDeviceConnected->setState(true);
    fIsSupportedDeviceConnected->setState(true);
    for (unsigned i = 0; i < handles.count(); ++i)
        addDeviceToDeviceList(handles.get(i));
}

// Does not look for a row with the same handle. The callers see to that: refetchDeviceList has
// emptied the list, and onDeviceConnected asks rowOfHandle first.
void UpdatesController::addDeviceToDeviceList(DEVHANDLE handle)
{
    auto* device = new Device(fTable, nullptr);
    device->updateDeviceInfo(handle);
    device->setIsVerifyingEnvironment(false);
    INrDeviceLib* library = NrDeviceLib::SharedDeviceLibInstance();
    device->setIsEnvironmentVerified(library && library->isEnvironmentValid(handle));
    fDeviceList->append(device);
}

void UpdatesController::removeDeviceFromDeviceList(DEVHANDLE handle)
{
    int row = rowOfHandle(handle);
    if (row >= 0)
        fDeviceList->removeAt(row);
    // Rows behind the removed one move up, so the index is found again by handle: with row 3
    // selected and row 1 removed it becomes 2. selectDevice then meets the handle it already has
    // and keeps the selection. If the selected unit itself was removed, the index becomes -1.
    fSelectedDeviceIndex->setValue(fSelectedHandle ? rowOfHandle(fSelectedHandle) : -1);
}

void UpdatesController::clearSelection()
{
    fSelectedHandle = 0;
    fSelectedComponentHandle = 0;
    // A release list still on its way belongs to the old selection.
    ++fFetchGeneration;
    // The finished report of the dropped fetch no longer passes its generation check, so
    // IsFetching would stay raised if it were not lowered here.
    if (fFetchRunning) {
        fFetchRunning = false;
        fIsFetching->setState(false);
    }
}

void UpdatesController::selectDevice(int row)
{
    Device* device = row >= 0 ? deviceAt(row) : nullptr;
    if (!device) {
        clearSelection();
        return;
    }
    // The same unit can be selected again merely because its row moved. Its component handle and a
    // fetch under way are then kept; only another unit drops them.
    if (device->handle() != fSelectedHandle)
        clearSelection();
    fSelectedHandle = device->handle();
    fSelectedDevice->updateDeviceInfo(fSelectedHandle);
    int component = fSelectedComponent->value();
    if (component != -1) {
        DeviceComponent* c = fSelectedDevice->component(component);
        // A row the unit does not have leaves 0, the value for "no component".
        fSelectedComponentHandle = c ? c->handle() : 0;
    }
    fIsDeviceSelected->setState(true);
    // The timer is not stopped when the selection changes: the check asks for whichever product is
    // selected when it fires, not the one selected now.
    QTimer::singleShot(fDriverCheckDelayMs, this, &UpdatesController::fetchDriverUpdates);
}

void UpdatesController::onDeviceConnected(DEVHANDLE deviceHandle)
{
    // The unit has come back from a restart, so a failure reported after this is no longer put
    // down to a disconnection.
    if (deviceHandle == fInstallingHandle)
        fInstallingUnitGone = false;
    // The units found at start are listed, not announced as plugged in.
    if (fLibraryStarted)
        emit statusText(tr("%1 has been connected.").arg(officialName(deviceHandle)));
    // Without a selection the list can be rebuilt freely. With one, the unit is appended so that
    // the selected row keeps its index, and only if it is not listed yet.
    if (!fIsDeviceSelected->state())
        refetchDeviceList();
    else if (deviceHandle != 0 && rowOfHandle(deviceHandle) < 0)
        addDeviceToDeviceList(deviceHandle);
    // A unit back from a restart (its update's, most often) is read afresh.
    if (fIsDeviceSelected->state() && deviceHandle != 0)
        showInstalledVersions(deviceHandle);
}

void UpdatesController::onDeviceDisconnected(DEVHANDLE deviceHandle)
{
    emit statusText(tr("%1 has been disconnected.").arg(officialName(deviceHandle)));
    // Some units restart during their update and come back, so a unit that
    // leaves is only noted. A failure while it is away, or just before it
    // leaves (its last write may fail first), says that it left.
    if (deviceHandle != 0 && deviceHandle == fInstallingHandle) {
        // Covers both orders of events. If the unit leaves first, the flag makes
        // onInstallationError choose the longer text. If the failure came first, its text is
        // replaced now, but only while the status still shows exactly the general error, so that a
        // more specific message is kept.
        if (fIsInstalling->state())
            fInstallingUnitGone = true;
        else if (fInstallationCompleted->state() && !fInstallationSucceeded->state()
                 && fStatus->string() == installationErrorText(false))
            fStatus->setString(installationErrorText(true));
    }
    // During an installation, and while its result is still marked as completed, the selection
    // stays even though the unit is gone: it may be restarting, and the result still refers to it.
    if (fIsDeviceSelected->state() && !fIsInstalling->state() && !fInstallationCompleted->state()) {
        // Index -1 makes selectDevice clear the handles, and lowering IsDeviceSelected then
        // rebuilds the list through onPropertyChanged. That is why the returns after clear() need
        // no refetch of their own.
        auto clear = [this] {
            fSelectedDeviceIndex->setValue(-1);
            fSelectedComponent->setValue(-1);
            fIsDeviceSelected->setState(false);
        };
        if (deviceHandle == fSelectedHandle && deviceHandle != 0) {
            clear();
            return;
        }
        // Handle 0 names no unit, so a component of the selected unit may be what has left. The
        // unit's current parts are compared with the ones read earlier.
        if (deviceHandle == 0 && fSelectedComponent->value() != -1) {
            NrVariant listed;
            if (INrDeviceLib* library = NrDeviceLib::SharedDeviceLibInstance())
                library->getDeviceCompositeInfo(fSelectedHandle, listed);
            const NrVariant& parts = listed;
            unsigned long long n = 0;
            if (parts.getArray() || parts.getDictionary())
                n = parts.getCount();
            else if (const NrBuffer* b = parts.getBuffer())
                n = b->size();
            // An equal count is taken as no change. With 3 components known and 2 listed, the
            // selected one is searched for by its handle, since its row may have moved.
            if (n != static_cast<unsigned long long>(fSelectedDevice->componentsCount())) {
                bool stillThere = false;
                if (parts.getArray())
                    for (unsigned i = 0; i < n; ++i)
                        stillThere = stillThere || parts[i]["ComponentHandle"].toUInt32() == fSelectedComponentHandle;
                // The component is gone, or the library no longer lists any parts, so there is
                // nothing left to update and the whole selection is dropped.
                if (n == 0 || !stillThere) {
                    clear();
                    return;
                }
                fSelectedDevice->updateDeviceInfo(fSelectedHandle);
                // Finds the row again after the re-read: a component that was in row 2 may now be
                // in row 1, and SelectedComponent has to follow it.
                for (int i = 0; i < fSelectedDevice->componentsCount(); ++i)
                    if (fSelectedDevice->component(i)->handle() == fSelectedComponentHandle)
                        fSelectedComponent->setValue(i);
            }
        }
    }
    // A notice with handle 0 while a selection remains removes no row, because it names no listed
    // unit.
    if (!fIsDeviceSelected->state())
        refetchDeviceList();
    else if (deviceHandle != 0)
        removeDeviceFromDeviceList(deviceHandle);
}

// This and the next two slots keep the state in the list's own Device objects and leave
// fSelectedDevice alone. A handle that is not listed changes nothing.
void UpdatesController::onDeviceVerifyingEnvironment(DEVHANDLE deviceHandle)
{
    for (int row = 0; row < fDeviceList->rowCount(); ++row)
        if (Device* d = deviceAt(row); d && d->handle() == deviceHandle)
            d->setIsVerifyingEnvironment(true);
}

void UpdatesController::onDeviceVerifiedEnvironment(DEVHANDLE deviceHandle)
{
    INrDeviceLib* library = NrDeviceLib::SharedDeviceLibInstance();
    for (int row = 0; row < fDeviceList->rowCount(); ++row)
        if (Device* d = deviceAt(row); d && d->handle() == deviceHandle) {
            d->setIsVerifyingEnvironment(false);
            // The end of the check is not taken as success by itself; the library is asked for the
            // result, and without a library the answer is false.
            d->setIsEnvironmentVerified(library && library->isEnvironmentValid(deviceHandle));
            d->updateDeviceInfo(deviceHandle);
        }
}

void UpdatesController::onDeviceInvalidEnvronment(DEVHANDLE deviceHandle)
{
    for (int row = 0; row < fDeviceList->rowCount(); ++row)
        if (Device* d = deviceAt(row); d && d->handle() == deviceHandle) {
            d->setIsVerifyingEnvironment(false);
            d->setIsEnvironmentVerified(false);
        }
}

// Returns nothing: the version is read into fSelectedDevice. When the unit is not connected, the
// last values read stay in place.
void UpdatesController::getUpdatedFirmwareVersion()
{
    if (isConnected(fSelectedHandle))
        fSelectedDevice->updateDeviceInfo(fSelectedHandle);
}

// ---------------------------------------------------------------- releases

QString UpdatesController::releaseText(int row, int role) const
{
    // A row out of range gives an empty text, so callers can pass CurrentUpdateIndex even while it
    // is -1.
    if (row < 0 || row >= fReleaseModel->rowCount())
        return QString();
    return fReleaseModel->data(fReleaseModel->index(row, 0), role).toString();
}

// The chosen component's version, or the unit's own when no component is chosen. A component row
// that no longer exists gives an empty text, not the unit's version.
QString UpdatesController::installedVersion() const
{
    int component = fSelectedComponent->value();
    if (component != -1) {
        DeviceComponent* c = fSelectedDevice->component(component);
        return c ? c->firmwareVersionString() : QString();
    }
    return fSelectedDevice->firmwareVersionString();
}

// The release the selection runs now, by what the unit reports: a text that
// names no version ("Unknown", "Update Required") matches no release.
bool UpdatesController::isInstalledRelease(const QString& version) const
{
    // The first word: a floor unit's text goes on with its build's SHA value.
    const QString installed = installedVersion().trimmed().section(QRegularExpression("\\s"), 0, 0);
    // From "1.2.3 abcdef" only "1.2.3" gets here. The test for 0 below is needed because two texts
    // that both name no version would otherwise count as equal.
    const unsigned running = versionOf(installed);
    return running != 0 && versionOf(version.trimmed()) == running;
}

void UpdatesController::dropInstalledReleases()
{
    // Rows are only taken away while none is chosen, so a chosen row keeps its index.
    if (fCurrentUpdateIndex->value() != -1 || fIsInstalling->state())
        return;
    // Goes from the last row to the first, because removing a row shifts the ones behind it and a
    // forward loop would skip the next.
    for (int row = fReleaseModel->rowCount() - 1; row >= 0; --row)
        if (isInstalledRelease(releaseText(row, kVersion)))
            fReleaseModel->removeRows(row, 1);
}

// Follows the same choice as installedVersion, so the product asked for and the version compared
// belong to the same part. A component that is gone gives 0.
uint32_t UpdatesController::selectionProductId() const
{
    int component = fSelectedComponent->value();
    if (component != -1) {
        DeviceComponent* c = fSelectedDevice->component(component);
        return c ? static_cast<uint32_t>(c->midiID()) : 0;
    }
    return static_cast<uint32_t>(fSelectedDevice->midiID());
}

void UpdatesController::startFetch()
{
    // The request is lowered even when it is refused; otherwise raising it again later would be no
    // change and would go unnoticed.
    if (!fIsDeviceConnected->state() || !fIsSupportedDeviceConnected->state()) {
        fFetch->setState(false);
        return;
    }
    if (!fFetch->state())
        return;
    // A raise while a list is on its way asks again: the newer fetch wins and
    // the older one's reports are dropped, so "Fetch" is never left raised.
    unsigned generation = ++fFetchGeneration;
    fFetchRunning = true;
    fFetchError->setString("");
    QThread* thread = nullptr;
    auto* worker = WorkerLaunch::create<FetchUpdatesWorker>(thread);
    // The number is captured by value and compared when a report arrives. If fetch 4 is running
    // and a new one makes the counter 5, reports of fetch 4 compare 4 with 5 and are dropped.
    auto current = [this, generation] { return generation == fFetchGeneration; };
    connect(worker, &FetchUpdatesWorker::started, this, [this, current] {
        if (current())
            onFetchUpdatesStarted();
    });
    connect(worker, &FetchUpdatesWorker::updateInfo, this, [this, current](QMap<QString, QString> info) {
        if (current())
            onUpdateInfo(info);
    });
    connect(worker, &FetchUpdatesWorker::error, this, [this, current](QString text) {
        if (current())
            onFetchUpdatesError(text);
    });
    connect(worker, &FetchUpdatesWorker::finished, this, [this, current](bool success) {
        if (current())
            onFetchUpdatesFinished(success);
    });
    // Lowering the request here calls startFetch again through onPropertyChanged, and that call
    // ends at the state test above.
    fFetch->setState(false);
    thread->start();
    uint32_t productId = selectionProductId();
    // The product is worked out in this thread and passed by value. The call is queued, so it runs
    // from the worker thread's event loop and the worker does not read the controller's state.
    QMetaObject::invokeMethod(worker, "fetchUpdates", Qt::QueuedConnection, Q_ARG(uint32_t, kFirmwareProductType),
                              Q_ARG(uint32_t, productId));
    emit fetch(kFirmwareProductType, productId);
}

void UpdatesController::onFetchUpdatesStarted()
{
    qDebug("void UpdatesController::onFetchUpdatesStarted()");
    fIsFetching->setState(true);
    // The old releases stay visible until the worker has really begun, and are then removed before
    // the first updateInfo adds a row.
    fReleaseModel->clear();
}

void UpdatesController::onUpdateInfo(QMap<QString, QString> info)
{
    // The release the unit already runs is not offered again.
    if (isInstalledRelease(info.value("version")))
        return;
    // Each release goes behind the last row, so an index chosen while the list is still filling
    // stays valid. A member the service left out is stored as an empty text.
    int row = fReleaseModel->rowCount();
    if (!fReleaseModel->insertRows(row, 1))
        return;
    QModelIndex index = fReleaseModel->index(row, 0);
    const std::pair<const char*, int> members[] = {
        {"description", kDescription}, {"version", kVersion},           {"release_date", kReleaseDate},
        {"id", kId},                   {"pre_update_url", kPreUpdateUrl}, {"post_update_url", kPostUpdateUrl},
        {"fail_update_url", kFailUpdateUrl}};
    for (const auto& m : members)
        fReleaseModel->setData(index, info.value(m.first), m.second);
}

void UpdatesController::onFetchUpdatesError(QString errorString)
{
    qDebug("void UpdatesController::onFetchUpdatesError(const QString &)");
    fIsFetching->setState(false);
    fFetchError->setString(tr("Error while downloading list of updates: ") + errorString);
}

// The success flag is not needed: a failure has already put its text into FetchError through
// onFetchUpdatesError. Clearing fFetchRunning tells clearSelection that no fetch is left to drop.
void UpdatesController::onFetchUpdatesFinished(bool)
{
    qDebug("void UpdatesController::onFetchUpdatesFinished(bool)");
    fFetchRunning = false;
    fIsFetching->setState(false);
}

QString UpdatesController::genericPage(const char* page) const
{
    return "https://" + fSiteHost + page;
}

// Row -1 must leave the addresses alone: startInstallation resets the index as soon as the
// download is under way, and the result pages are still needed at its end.
void UpdatesController::choseRelease(int row)
{
    if (row == -1)
        return;
    QString versions = QString("fromVersion=%1&toVersion=%2")
                           .arg(encoded(installedVersion()), encoded(releaseText(row, kVersion)));
    QString agent = "userAgent=Windows";
    QString pre = webAddress(releaseText(row, kPreUpdateUrl));
    QString post = webAddress(releaseText(row, kPostUpdateUrl));
    QString fail = webAddress(releaseText(row, kFailUpdateUrl));
    fPreUpdateUrl->setString(pre.isEmpty() ? QString() : withQuery(pre, versions + "&" + agent));
    fPostUpdateUrl->setString(withQuery(post.isEmpty() ? genericPage(kGenericPostUpdatePage) : post,
                                        versions + "&" + agent));
    fFailUpdateUrl->setString(withQuery(fail.isEmpty() ? genericPage(kGenericFailedUpdatePage) : fail, agent));
}

// ---------------------------------------------------------------- installation

void UpdatesController::startInstallation()
{
    // Outdates the reports of any earlier download or hand-over, which carry the number of their
    // own attempt.
    ++fAttempt;
    int row = fCurrentUpdateIndex->value();
    // A valid release row takes precedence over a local path. Setting a path resets the row, so
    // when both are present the release was chosen later.
    if (row == -1 || row >= fReleaseModel->rowCount()) {
        if (fLocalFilePath->string().isEmpty()) {
            // Nothing to install. The request is lowered so that it can be raised again once a
            // release or a file is chosen.
            fInstallUpdate->setState(false);
            return;
        }
        fIsInstalling->setState(true);
        fCurrentUpdateVersion->setString(tr("Not available"));
        fCurrentUpdateReleaseDate->setString(tr("Not available"));
        fCurrentUpdateDescription->setString(tr("Update description is not available"));
        fPostUpdateUrl->setString(genericPage(kGenericPostUpdatePage));
        fFailUpdateUrl->setString(genericPage(kGenericFailedUpdatePage));
        fProgress->setNormalizedValue(0.0);
        fStatus->setString(tr("Installing Firmware update"));
        fInstallationCompleted->setState(false);
        fInstallationSucceeded->setState(false);
        if (isConnected(fSelectedHandle)) {
            QString text = fLocalFilePath->string();
            QUrl url(text, QUrl::TolerantMode);
            QString path = url.isLocalFile() ? url.toLocalFile() : (text.startsWith('/') ? text : QString());
            installFirmwareImage(path);
        } else {
            endInstallation(false, unitGoneText());
        }
        // Emptied only after the path has been used, so that the next start needs a new choice of
        // file.
        fLocalFilePath->setString("");
        fInstallUpdate->setState(false);
        return;
    }

    fIsInstalling->setState(true);
    fCurrentUpdateVersion->setString(releaseText(row, kVersion));
    fCurrentUpdateReleaseDate->setString(releaseText(row, kReleaseDate));
    fCurrentUpdateDescription->setString(releaseText(row, kDescription));
    bool ok = false;
    uint64_t id = releaseText(row, kId).toULongLong(&ok, 10);
    if (!ok)
        id = 0;
    QThread* thread = nullptr;
    auto* worker = WorkerLaunch::create<DownloadFirmwareWorker>(thread);
    // All downloads of this controller write to the same archive name, so an earlier one still
    // running must stop writing before the next begins.
    if (fDownloadTarget)
        fDownloadTarget->giveUp();
    fDownloadTarget = std::make_shared<DownloadTarget>();
    worker->setTarget(fDownloadTarget);
    const unsigned attempt = fAttempt;
    // The number rejects reports of an older download, and IsInstalling rejects those of this one
    // after it was cancelled or has ended.
    auto current = [this, attempt] { return attempt == fAttempt && fIsInstalling->state(); };
    connect(worker, &DownloadFirmwareWorker::started, this, [this, current] {
        if (current())
            onDownloadStarted();
    });
    connect(worker, &DownloadFirmwareWorker::error, this, [this, current](QString text) {
        if (current())
            onDownloadError(text);
    });
    connect(worker, &DownloadFirmwareWorker::finished, this, [this, current](bool success) {
        if (current())
            onDownloadFinished(success);
    });
    thread->start();
    QString file = fArchive.fileName();
    QMetaObject::invokeMethod(worker, "download", Qt::QueuedConnection, Q_ARG(uint64_t, id), Q_ARG(QString, file));
    emit download(id, file);
    // Possible only now, after the version, date, description and id have been read from the row.
    // With no row chosen, dropInstalledReleases may take rows away once the installation is over.
    fCurrentUpdateIndex->setValue(-1);
    fInstallUpdate->setState(false);
}

void UpdatesController::onDownloadStarted()
{
    qDebug("void UpdatesController::onDownloadStarted()");
    fProgress->setNormalizedValue(0.0);
    fStatus->setString(tr("Downloading firmware update image..."));
    fInstallationCompleted->setState(false);
    fInstallationSucceeded->setState(false);
    fIsDownloadingFirmwareImage->setState(true);
}

// With IsInstalling lowered here, a finished report that follows is dropped by its check, so the
// error text stays in the status.
void UpdatesController::onDownloadError(QString errorString)
{
    qDebug("void UpdatesController::onDownloadError(const QString &)");
    fIsDownloadingFirmwareImage->setState(false);
    fStatus->setString(tr("Error while downloading firmware update: %1").arg(errorString));
    fIsInstalling->setState(false);
    fInstallationCompleted->setState(true);
    fInstallationSucceeded->setState(false);
}

void UpdatesController::onDownloadFinished(bool success)
{
    qDebug("void UpdatesController::onDownloadFinished(bool)");
    fIsDownloadingFirmwareImage->setState(false);
    // Reached when the worker reports failure without an earlier error signal. The status keeps
    // its last text, as there is no reason to show.
    if (!success) {
        fIsInstalling->setState(false);
        fInstallationCompleted->setState(true);
        fInstallationSucceeded->setState(false);
        return;
    }
    // The unit may have been unplugged during the download, so its connection is checked again
    // before the image is handed over.
    if (!isConnected(fSelectedHandle)) {
        endInstallation(false, unitGoneText());
        return;
    }
    fStatus->setString(tr("Installing firmware update..."));
    installFirmwareImage(fArchive.fileName());
}

QString UpdatesController::unitGoneText() const
{
    return tr("Firmware update failed: the device was disconnected before the update could start.");
}

// IsInstalling goes down before the result is set. The report handlers test it, so whichever
// ending comes first stands and later ones are ignored.
void UpdatesController::endInstallation(bool succeeded, const QString& status)
{
    fIsInstalling->setState(false);
    fInstallationCompleted->setState(true);
    fInstallationSucceeded->setState(succeeded);
    fStatus->setString(status);
}

void UpdatesController::installFirmwareImage(QString fileName)
{
    qDebug("void UpdatesController::installFirmwareImage(const QString &)");
    const QFileInfo info(fileName);
    if (fileName.isEmpty() || !info.exists()) {
        endHandOver(kNotOpened, fileName, 0);
        return;
    }
    // Opening a pipe waits for a writer, a device node may do anything:
    // neither is opened.
    if (!info.isFile()) {
        endHandOver(kNotRegular, fileName, 0);
        return;
    }
    // Only one start thread exists at a time. Cancelling does not stop it, so a new attempt is
    // refused until onImageHandedOver has run, and it ends with the library's code for an update
    // in progress.
    if (fStartRunning) {
        // The start of an earlier attempt (cancelled meanwhile) still runs.
        endHandOver(kHandedOver, fileName, NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS);
        return;
    }
    // Assigning a new thread to a std::thread that is still joinable would end the process, so the
    // old one is joined first.
    if (fUpdateStart.joinable())
        fUpdateStart.join(); // its result has arrived, so it has ended
    unsigned component = 0;
    if (fSelectedComponent->value() != -1)
        if (DeviceComponent* c = fSelectedDevice->component(fSelectedComponent->value()))
            component = c->handle();
    const DEVHANDLE device = fSelectedHandle;
    const unsigned attempt = fAttempt;
    // The device's reports may arrive before the start's result.
    fInstallingHandle = device;
    fInstallingUnitGone = false;
    fStartRunning = true;
    // The path, handles and attempt number are copied into the thread, which uses the controller
    // only to post the result back. A selection changed meanwhile does not alter which unit is
    // written.
    auto run = [this, fileName, device, component, attempt] {
        int result = 0;
        const int outcome = handOver(fileName, device, component, result);
        QMetaObject::invokeMethod(
            this, [this, fileName, attempt, outcome, result] { onImageHandedOver(fileName, attempt, outcome, result); },
            Qt::QueuedConnection);
    };
    try {
        fUpdateStart = std::thread(run);
    } catch (const std::system_error&) {
        // No thread could be created: the hand-over runs here and blocks the caller until it ends.
        // Its result is still queued, so it takes the same way through onImageHandedOver.
        run();
    }
}

void UpdatesController::onImageHandedOver(const QString& fileName, unsigned attempt, int outcome, int result)
{
    // Posting this was the start thread's last step.
    if (fUpdateStart.joinable())
        fUpdateStart.join();
    // Must come before the attempt check below. If it were skipped for a cancelled attempt, each
    // later installation would be refused as already in progress.
    fStartRunning = false;
    // A cancelled attempt, or one its device has already ended with a report
    // of its own, keeps the result it has.
    if (attempt != fAttempt || !fIsInstalling->state())
        return;
    endHandOver(outcome, fileName, result);
}

void UpdatesController::endHandOver(int outcome, const QString& fileName, int result)
{
    // The named cases end the attempt before the library was asked to start an update, so result
    // means nothing there. Only the default case, kHandedOver, looks at it.
    switch (outcome) {
    case kNotOpened:
        endInstallation(false, tr("Firmware update failed: failed to open image archive file"));
        qDebug().noquote() << "FAILED to open " + fileName;
        break;
    case kNotRegular:
        endInstallation(false, tr("Firmware update failed: %1 is not a firmware archive file but a folder, a pipe "
                                  "or a device.")
                                   .arg(QDir::toNativeSeparators(fileName)));
        break;
    case kNoBytes:
        endInstallation(false, tr("Firmware update failed: archive file appears to have no data."));
        qDebug("Archive file appears to have no data.\n");
        break;
    case kNothingRead:
        endInstallation(false, tr("Firmware update failed: no data read from archive."));
        qDebug("no data read from archive.\n");
        break;
    default:
        // 0 or more leaves the rest to the device's reports.
        if (result < 0) {
            endInstallation(false, tr("Failed to start firmware update. Error code: %1").arg(result));
            qDebug().noquote() << "Failed to start firmware update.Error code: " + QString::number(result);
        }
        break;
    }
}

void UpdatesController::onInstallationStarted()
{
    qDebug("void UpdatesController::onInstallationStarted()");
    // Reports of an attempt that has ended (cancelled, or ended first by
    // another report) change nothing.
    if (!fIsInstalling->state())
        return;
    fStatus->setString(tr("Installing firmware update..."));
    fProgress->setNormalizedValue(0.0);
}

void UpdatesController::onInstallationProgress(float progress)
{
    if (!fIsInstalling->state())
        return;
    // The library's figure is stored as a normalized value without conversion, so it is expected
    // between 0.0 and 1.0: 0.5 shows half of the way.
    fProgress->setNormalizedValue(progress);
}

void UpdatesController::onInstallationFinished()
{
    qDebug("void UpdatesController::onInstallationFinished()");
    // Only an installation that is running can end; a late report after the
    // user's cancellation must not turn it into a success.
    if (!fIsInstalling->state())
        return;
    endInstallation(true, tr("Firmware update completed."));
    // Comes after endInstallation because dropInstalledReleases does nothing while IsInstalling is
    // up. In this order the release just installed leaves the list, provided the unit is connected
    // and reports it.
    showInstalledVersions(fInstallingHandle);
}

// onDeviceDisconnected compares the status with this text to recognise a failure that came just
// before the unit left. Showing and comparing must both use this method, or a changed wording
// would break that test.
QString UpdatesController::installationErrorText(bool unitLeft) const
{
    return unitLeft ? tr("Error while installing firmware update: the device was disconnected.")
                    : tr("Error while installing firmware update");
}

void UpdatesController::onInstallationError()
{
    if (!fIsInstalling->state())
        return;
    // The flag is up when the unit left during this installation and has not come back, which
    // selects the text that names the disconnection.
    endInstallation(false, installationErrorText(fInstallingUnitGone));
    // A failed update may have left the unit with another image, too.
    showInstalledVersions(fInstallingHandle);
}

// Also called with handle 0 or with a unit that is away; both end at the connection test, and the
// versions read before stay on display.
void UpdatesController::showInstalledVersions(DEVHANDLE handle)
{
    // What the unit reports is what it has; a unit still restarting is read
    // again when it is back (its "DeviceConnect").
    if (!isConnected(handle))
        return;
    for (int row = 0; row < fDeviceList->rowCount(); ++row)
        if (Device* d = deviceAt(row); d && d->handle() == handle)
            d->updateDeviceInfo(handle);
    // The selection is held in an object of its own, so updating the list's rows does not reach it
    // and it is read separately.
    if (fSelectedDevice->handle() == handle) {
        // The new component objects keep their rows, so the selected row
        // still names the same component.
        fSelectedDevice->updateDeviceInfo(handle);
        dropInstalledReleases();
    }
}

// ---------------------------------------------------------------- drivers

void UpdatesController::fetchDriverUpdates()
{
    // Uses the same kind of worker as startFetch but asks for another product type and reports to
    // the driver slots, so the release list and FetchError stay untouched. There is no generation
    // check here: reports of an earlier driver check are still taken.
    QThread* thread = nullptr;
    auto* worker = WorkerLaunch::create<FetchUpdatesWorker>(thread);
    connect(worker, &FetchUpdatesWorker::started, this, &UpdatesController::onFetchDriverUpdatesStarted);
    connect(worker, &FetchUpdatesWorker::updateInfo, this, &UpdatesController::onDriverUpdateInfo);
    connect(worker, &FetchUpdatesWorker::error, this, &UpdatesController::onFetchDriverUpdatesError);
    connect(worker, &FetchUpdatesWorker::finished, this, &UpdatesController::onFetchDriverUpdatesFinished);
    thread->start();
    uint32_t productId = selectionProductId();
    QMetaObject::invokeMethod(worker, "fetchUpdates", Qt::QueuedConnection, Q_ARG(uint32_t, kDriverProductType),
                              Q_ARG(uint32_t, productId));
    emit fetchDrivers(kDriverProductType, productId);
}

void UpdatesController::onFetchDriverUpdatesStarted()
{
    qDebug("void UpdatesController::onFetchDriverUpdatesStarted()");
}

// A failed driver check is only logged and does not disturb the firmware update; the finished
// report that carries no success then clears the notice.
void UpdatesController::onFetchDriverUpdatesError(QString)
{
    qDebug("void UpdatesController::onFetchDriverUpdatesError(const QString &)");
}

void UpdatesController::onDriverUpdateInfo(QMap<QString, QString> info)
{
    qDebug("void UpdatesController::onDriverUpdateInfo(const QMap<QString, QString> &)");
    QString version = info.value("version");
    qDebug().noquote() << "driver version: " + version;
    // Keeps the highest version seen. It is not reset between checks, so a later check can raise
    // it but not lower it.
    if (versionOf(version) > versionOf(fNewestDriverVersion))
        fNewestDriverVersion = version;
}

// Decides on the notice from what onDriverUpdateInfo has collected. An empty text is written
// whenever one of the conditions fails, so that an earlier notice does not stay on display.
void UpdatesController::onFetchDriverUpdatesFinished(bool success)
{
    qDebug("void UpdatesController::onFetchDriverUpdatesFinished(bool)");
    qDebug().noquote() << "Latest Driver version: " + fNewestDriverVersion;
    // No installed driver on this platform: the notice never shows.
    const QString installed;
    if (!success || fNewestDriverVersion.isEmpty() || installed.isEmpty()
        || versionOf(installed) >= versionOf(fNewestDriverVersion))
        fLatestDriverVersion->setString("");
    else
        fLatestDriverVersion->setString(fNewestDriverVersion);
}
