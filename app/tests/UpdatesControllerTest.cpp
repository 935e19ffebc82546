/*
 * Runs the firmware update workflow from device list to result page, with the real controller on a
 * simulated USB bus and a test web service in place of the release site. A test adds units to the
 * bus, calls start(), then drives the controller by writing properties by path and reads back
 * properties, list rows, logged requests and the unit's flash. Several properties are triggers
 * that the controller lowers again while it handles the write; other results arrive only when
 * events run, so the tests wait for them. The library is a shared instance: it is created before
 * the control layer and must be gone after stop(), or the next test would start on a used one.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

#include <sys/stat.h>

#include "CredentialStore.h"
#include "DevLibListener.h"
#include "Device.h"
#include "MapListModel.h"
#include "NormalizationAlgorithm.h"
#include "NrDeviceLib.h"
#include "NrUsbControlEndpointItf.h"
#include "NrUsbLocation.h"
#include "QObjectListModel.h"
#include "SimCalvexDevice.h"
#include "UpdateUtility.h"
#include "UpdatesController.h"
#include "WebWorkers.h"
#include "support/AppTestSupport.h"
#include "support/QtTestApp.h"

using namespace apptest;

namespace {

// The ids that units report once identified: product 0x5061 shows up as 0x00200001 and product
// 0x5062 as 0x00200003. In decimal the first is 2097153, the form in which it appears in the
// release list query.
constexpr uint32_t kCalvex75 = 0x00200001;
constexpr uint32_t kCalvexRm90 = 0x00200003;

// Turns a port chain on bus 1 into the bus location. The same chain gives the same number, so
// loc("2") names the unit made with unit(..., "2") when it has to be unplugged.
uint32_t loc(const char* chain)
{
    uint32_t location = 0;
    NrUsbLocationFromDevpath(1, chain, location);
    return location;
}

class UpdatesControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings outlive a controller, so they are cleared first; otherwise a value stored by
        // one test could change the next.
        resetSettings();
        // Short pauses and small limits keep a unit that stops answering from holding up a test.
        // They are set before start(), so the library already finds them when it opens the first
        // unit.
        NrUsbControlRetryTimes quick;
        quick.transferTimeoutMs = 100;
        quick.pauseMs = 1;
        quick.emptyReplyBudget = 20;
        quick.timeoutLimit = 3;
        bus.setRetryTimes(quick);
    }
    // Tests that call stop() themselves come through here a second time. That is harmless:
    // resetting an empty layer does nothing and the library is already gone.
    void TearDown() override { stop(); }

    std::shared_ptr<SimCalvexDevice> unit(uint16_t productId, const char* chain, uint64_t dropAfter = 0)
    {
        // A dropAfter above zero makes the unit fall off the bus in the middle of a transfer. The
        // caller may keep the returned pointer, which lets it read flash() even after the control
        // layer has been destroyed.
        SimCalvexConfig config;
        config.dropAfterBytes = dropAfter;
        auto d = std::make_shared<SimCalvexDevice>(productId, loc(chain), config);
        d->setBus(&bus);
        return d;
    }

    // The program's control layer on the simulated bus.
    void start()
    {
        // The library has to exist on the simulated bus before the layer is built, because the
        // controller attaches to the shared instance. Credentials go to a store in memory, so
        // nothing of the user's own is touched.
        NrDeviceLib::CreateDeviceLibOnBackend(&bus);
        layer = std::make_unique<UpdateUtilityControlLayer>(&factory, nullptr,
                                                            std::make_shared<MemoryCredentialStore>());
        updates = static_cast<UpdatesController*>(layer->updatesController());
        // Set before any event runs; the long delay keeps the driver check from mixing its work
        // into a test.
        updates->setDriverCheckDelay(60000);
        // The units present reach the list after the controller is made.
        ASSERT_TRUE(processEventsUntil([&] { return updates->isLibraryStarted(); }));
    }
    void stop()
    {
        // The layer owns the controller, so this plain pointer is cleared first and cannot be left
        // dangling after the reset.
        updates = nullptr;
        layer.reset();
        // Destroying the layer must also release the shared library. An ASSERT in a helper leaves
        // just the helper, so the calling test goes on after a failure here.
        ASSERT_EQ(nullptr, NrDeviceLib::SharedDeviceLibInstance());
    }

    // p reads, put writes and wait polls a property of the layer by its path. A wait gives up
    // after ms milliseconds and returns false, so its result has to be asserted.
    QVariant p(const char* path) { return get(layer.get(), path); }
    void put(const char* path, const QVariant& v) { set(layer.get(), path, v); }
    bool wait(const char* path, const QVariant& v, int ms = 20000) { return waitFor(layer.get(), path, v, ms); }

    int rows() { return updates->deviceListModel()->rowCount(); }
    // Gives null if the model holds no Device at that row; tests check rows() before they use the
    // result.
    Device* row(int r) { return qobject_cast<Device*>(updates->deviceListModel()->get(r)); }

    void select(int device, int component = -1)
    {
        // The component is written before the device, so it is already in place when the change of
        // device is handled. The default of -1 stands for no component.
        put("/Updates/SelectedComponent", component);
        put("/Updates/SelectedDevice", device);
    }

    // Installs a release of the selected unit whose archive takes its time to
    // arrive; returns once the download is on its way.
    void installWithSlowDownload(int delayMs)
    {
        // The list and the delayed reply must be ready before InstallUpdate is raised, because the
        // download begins from there. On return the test has roughly delayMs left to cancel,
        // unplug or quit. The archive is built for kCalvex75, so this helper suits a selected
        // 0x5061 unit.
        fetchReleases(releases({{"9", "1.03.0"}}));
        serveArchive(calvexArchive(kCalvex75, 500), 200, delayMs);
        put("/Updates/CurrentUpdateIndex", 0);
        put("/Updates/InstallUpdate", true);
        ASSERT_TRUE(wait("/Updates/IsDownloadingFirmwareImage", true));
    }

    // Writes a local archive file into dir; its address, as the file dialog gives it.
    static QString localArchive(const QTemporaryDir& dir, const char* name, const Bytes& bytes)
    {
        // The file lives in the caller's directory object, which deletes its contents when it goes
        // out of scope, so dir must outlast the installation that reads the file.
        QString path = dir.filePath(name);
        QFile f(path);
        // EXPECT rather than ASSERT, since a fatal assertion can be used only in a function that
        // returns void.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        return QUrl::fromLocalFile(path).toString();
    }

    // Raises "Fetch" and waits for the list.
    void fetchReleases(const std::string& list)
    {
        // The reply is put in place before the trigger. Fetch has to be low again right after the
        // write, while the rows come later through the event loop. This suits a first fetch with
        // at least one offered release: rows left from an earlier list would end the first wait at
        // once, and an empty list would let it time out.
        envelope("/api/rest/v1/release/list", list);
        put("/Updates/Fetch", true);
        EXPECT_FALSE(p("/Updates/Fetch").toBool());
        ASSERT_TRUE(processEventsUntil([&] { return updates->updateListModel()->rowCount() > 0; }));
        ASSERT_TRUE(wait("/Updates/IsFetching", false));
    }

    void serveArchive(const Bytes& archive, int status = 200, int delayMs = 0)
    {
        // The status and body are independent, so a test can serve an error page or an empty
        // archive through the same address. A delay holds the reply back while the test does
        // something else.
        NrTestWebService::Reply r;
        r.status = status;
        r.delayMs = delayMs;
        r.body.assign(archive.begin(), archive.end());
        r.contentType = "application/octet-stream";
        ASSERT_TRUE(service().setReply("GET", "/getrelease", r));
    }

    // The bus and the factory are declared before the layer, which works with their addresses.
    // Members are destroyed in reverse order, so both outlive it even if TearDown did not reset it
    // first.
    SimBus bus;
    NormalizationAlgorithmFactory factory;
    std::unique_ptr<UpdateUtilityControlLayer> layer;
    UpdatesController* updates = nullptr;
};

TEST_F(UpdatesControllerTest, ListsThePresentDevicesInHandleOrder)
{
    bus.addPresent(unit(0x5061, "2"));
    bus.addPresent(unit(0x5062, "3"));
    start();
    ASSERT_EQ(2, rows());
    // The list is sorted by handle and not by port, so the test may rely on this order but not on
    // which product comes first.
    EXPECT_LT(row(0)->handle(), row(1)->handle());
    // Identified side by side: either may be listed first.
    int rm90 = row(0)->midiID() == int(kCalvexRm90) ? 0 : 1;
    EXPECT_EQ(int(kCalvexRm90), row(rm90)->midiID());
    // With two rows, 1 - rm90 is the other one: 1 if the RM90 is at row 0, and 0 if it is at row
    // 1.
    EXPECT_EQ(int(kCalvex75), row(1 - rm90)->midiID());
    EXPECT_EQ("device-render-calvex-rm90.png", row(rm90)->image());
    EXPECT_TRUE(p("/Updates/IsDeviceConnected").toBool());
    EXPECT_TRUE(p("/Updates/IsSupportedDeviceConnected").toBool());
    // The devices were announced before the status bar was listening.
    EXPECT_EQ("", p("/Status/Text").toString());
    EXPECT_FALSE(p("/Updates/EULA").toString().isEmpty());
}

TEST_F(UpdatesControllerTest, NoDeviceMeansNothingToFetch)
{
    start();
    EXPECT_EQ(0, rows());
    EXPECT_FALSE(p("/Updates/IsDeviceConnected").toBool());
    // The trigger is lowered even when there is nothing to do. Without a device there is no
    // product to ask for, so no request may reach the service.
    put("/Updates/Fetch", true);
    EXPECT_FALSE(p("/Updates/Fetch").toBool());
    EXPECT_EQ(0, requestsTo("/api/rest/v1/release/list"));
}

TEST_F(UpdatesControllerTest, ArrivalsAndRemovalsFollowTheSelection)
{
    bus.addPresent(unit(0x5061, "2"));
    start();
    ASSERT_EQ(1, rows());
    auto second = unit(0x5062, "3");
    // A unit plugged in after start() takes the arrival path and is announced in the status bar,
    // unlike one that was present from the beginning.
    bus.plug(second);
    ASSERT_TRUE(processEventsUntil([&] { return rows() == 2; }));
    // Just the end of the text is compared, as it begins with the name of the device.
    EXPECT_TRUE(p("/Status/Text").toString().endsWith(" has been connected."));

    select(1);
    EXPECT_TRUE(p("/Updates/IsDeviceSelected").toBool());
    EXPECT_EQ(int(kCalvexRm90), updates->selectedDevice()->midiID());
    // A device that is not selected goes: only its row, and the selection follows.
    ASSERT_TRUE(bus.unplug(loc("2")));
    ASSERT_TRUE(processEventsUntil([&] { return rows() == 1; }));
    // The selected unit was at row 1 of two. With row 0 gone it moves up, so the index has to
    // become 0, or it would point past the end of the list.
    EXPECT_EQ(0, p("/Updates/SelectedDevice").toInt());
    EXPECT_TRUE(p("/Updates/IsDeviceSelected").toBool());
    // The selected one goes outside an installation: back to the device list.
    ASSERT_TRUE(bus.unplug(loc("3")));
    ASSERT_TRUE(wait("/Updates/IsDeviceSelected", false));
    EXPECT_EQ(-1, p("/Updates/SelectedDevice").toInt());
    EXPECT_EQ(0, rows());
    EXPECT_FALSE(p("/Updates/IsDeviceConnected").toBool());
}

TEST_F(UpdatesControllerTest, SelectionTable)
{
    bus.addPresent(unit(0x5061, "2"));
    start();
    // Index 5 is outside a list of one row and must not count as a selection; index 0 is the one
    // valid choice.
    select(5);
    EXPECT_FALSE(p("/Updates/IsDeviceSelected").toBool());
    select(0);
    EXPECT_TRUE(p("/Updates/IsDeviceSelected").toBool());
    // Clearing the index alone does not leave the device's pages. IsDeviceSelected is a state of
    // its own and is lowered separately, which is why other tests write both.
    put("/Updates/SelectedDevice", -1);
    EXPECT_TRUE(p("/Updates/IsDeviceSelected").toBool());
    // A rebuild empties the list and fills it again.
    QSignalSpy refilled(updates->deviceListModel(), &QAbstractItemModel::rowsInserted);
    // Leaving the device rebuilds the list, giving a count of 1, and raising CheckConnectedDevice
    // rebuilds it again, giving 2. Writing false to that trigger must add nothing.
    put("/Updates/IsDeviceSelected", false);
    EXPECT_EQ(1, refilled.count());
    put("/Updates/CheckConnectedDevice", true);
    EXPECT_FALSE(p("/Updates/CheckConnectedDevice").toBool());
    EXPECT_EQ(2, refilled.count());
    put("/Updates/CheckConnectedDevice", false);
    EXPECT_EQ(2, refilled.count());
}

TEST_F(UpdatesControllerTest, ReleaseListAndPageAddresses)
{
    bus.addPresent(unit(0x5061, "2"));
    start();
    select(0);
    fetchReleases(releases({{"11", "1.03.0"}, {"12", "2.00"}}));
    ASSERT_EQ(2, updates->updateListModel()->rowCount());
    // Role 259 is Qt::UserRole (256) plus 3 and gives the version text of a release. Row 1 is the
    // second release, so the order of the service is kept.
    EXPECT_EQ("2.00", updates->updateListModel()->data(updates->updateListModel()->index(1, 0), 259).toString());
    auto listed = service().requests();
    ASSERT_FALSE(listed.empty());
    // The query is split into pairs, so the test does not depend on the order of the parameters.
    // The value 2097153 is kCalvex75 in decimal.
    auto query = NrTestWebService::Request::pairs(listed.back().query);
    EXPECT_NE(query.end(), std::find(query.begin(), query.end(), std::make_pair(std::string("midi_id"),
                                                                                std::string("2097153"))));
    EXPECT_NE(query.end(), std::find(query.begin(), query.end(), std::make_pair(std::string("products_id"),
                                                                                std::string("5"))));

    // Read from the unit rather than written out here, because the page address must carry what
    // the device reports. The assertion rules out an empty version that would make the comparison
    // below meaningless.
    QString installed = updates->selectedDevice()->firmwareVersionString();
    ASSERT_FALSE(installed.isEmpty());
    put("/Updates/CurrentUpdateIndex", 1);
    QString versions = "fromVersion=" + QUrl::toPercentEncoding(installed) + "&toVersion=2.00";
    // No address is made up for the page before the update, while the pages after success and
    // after failure fall back to generic ones. Of those two, just the success page gets the
    // versions.
    EXPECT_EQ("", p("/Updates/PreUpdateUrl").toString());
    EXPECT_EQ("https://site.example/support/fwupdatetutorials/generic/post-update.html?" + versions
                  + "&userAgent=Windows",
              p("/Updates/PostUpdateUrl").toString());
    EXPECT_EQ("https://site.example/support/fwupdatetutorials/generic/failed-update.html?userAgent=Windows",
              p("/Updates/FailUpdateUrl").toString());
    // Confirming is a trigger as well: it is lowered within the write and leaves the description
    // of the chosen release behind.
    put("/Updates/ConfirmUpdate", true);
    EXPECT_FALSE(p("/Updates/ConfirmUpdate").toBool());
    EXPECT_EQ("Release 2.00", p("/Updates/CurrentUpdateDescription").toString());

    // A failing list keeps the prefix and the service's text.
    ASSERT_TRUE(service().setReply("GET", "/api/rest/v1/release/list", [] {
        NrTestWebService::Reply r;
        r.json = R"({"result":{"status":"FAIL","code":9,"string":"Service closed"}})";
        return r;
    }()));
    // Raised by hand, because fetchReleases would first replace the failing reply with its own.
    // FetchError is the signal to wait for; the earlier successful fetch left it empty.
    put("/Updates/Fetch", true);
    ASSERT_TRUE(processEventsUntil([&] { return !p("/Updates/FetchError").toString().isEmpty(); }));
    EXPECT_TRUE(p("/Updates/FetchError").toString().startsWith("Error while downloading list of updates: "));
    EXPECT_TRUE(p("/Updates/FetchError").toString().contains("Service closed"));
    EXPECT_TRUE(wait("/Updates/IsFetching", false));
}

TEST_F(UpdatesControllerTest, ServicePageAddressesGetTheQueryJoinedAndHttps)
{
    bus.addPresent(unit(0x5061, "2"));
    start();
    select(0);
    // The raw string needs the delimiter j: the text contains alert(1) followed by a quote, and
    // that pair of characters would end a plain raw string. The three addresses cover http with a
    // query, https without one, and a scheme that is no web page.
    fetchReleases(R"j({"releases":[{"id":1,"version":"1.2 beta","pre_update_url":"http://pages.example/pre?lang=en",
        "post_update_url":"https://pages.example/post","fail_update_url":"javascript:alert(1)"}]})j");
    put("/Updates/CurrentUpdateIndex", 0);
    QString pre = p("/Updates/PreUpdateUrl").toString();
    // The address already has a query, so the versions are joined with "&"; a second "?" would
    // break it. The scheme also changes from http to https.
    EXPECT_TRUE(pre.startsWith("https://pages.example/pre?lang=en&fromVersion=")) << pre.toStdString();
    // The space in "1.2 beta" has to arrive as %20.
    EXPECT_TRUE(pre.endsWith("&toVersion=1.2%20beta&userAgent=Windows")) << pre.toStdString();
    // This address has no query yet, so the first parameter is joined with "?".
    EXPECT_TRUE(p("/Updates/PostUpdateUrl").toString().startsWith("https://pages.example/post?fromVersion="));
    // Only web pages: anything else falls back to the generic page.
    EXPECT_EQ("https://site.example/support/fwupdatetutorials/generic/failed-update.html?userAgent=Windows",
              p("/Updates/FailUpdateUrl").toString());
}

TEST_F(UpdatesControllerTest, DownloadedReleaseIsInstalled)
{
    auto calvex = unit(0x5061, "2");
    bus.addPresent(calvex);
    start();
    select(0);
    // The id is 2^64 - 1, the largest unsigned 64-bit value. Passing it through a double or a
    // signed number on the way from the JSON to the download query would change it.
    fetchReleases(releases({{"18446744073709551615", "1.03.0"}}));
    // The version word 0x01030000 goes into the archive; after the installation the unit reports
    // it as "1.03".
    const Bytes archive = calvexArchive(kCalvex75, 3000, 0x01030000);
    serveArchive(archive);
    put("/Updates/CurrentUpdateIndex", 0);
    put("/Updates/InstallUpdate", true);
    // Both lowered before any report of the download arrives.
    EXPECT_EQ(-1, p("/Updates/CurrentUpdateIndex").toInt());
    EXPECT_FALSE(p("/Updates/InstallUpdate").toBool());
    EXPECT_TRUE(p("/Updates/IsInstalling").toBool());

    // Completion is waited for first and success checked after it, with the status text printed on
    // failure, since a failed installation completes too.
    ASSERT_TRUE(wait("/Updates/InstallationCompleted", true, 60000));
    EXPECT_TRUE(p("/Updates/InstallationSucceeded").toBool()) << p("/Updates/Status").toString().toStdString();
    EXPECT_FALSE(p("/Updates/IsInstalling").toBool());
    EXPECT_EQ("Firmware update completed.", p("/Updates/Status").toString());
    EXPECT_DOUBLE_EQ(1.0, p("/Updates/Progress").toDouble());
    // The header and the list show what the unit reports now.
    EXPECT_EQ("1.03", updates->selectedDevice()->firmwareVersionString());
    ASSERT_EQ(1, rows());
    EXPECT_EQ("1.03", row(0)->firmwareVersionString());
    const std::vector<uint16_t> words = calvexWords(3000, 0x01030000);
    // Each 16-bit word is stored as two bytes, low byte first, so 3000 words must give 6000 bytes
    // of flash. The words are widened to 32 bits because the helper takes that type.
    EXPECT_EQ(littleEndianWords(std::vector<uint32_t>(words.begin(), words.end()), 2), calvex->flash());
    auto all = service().requests();
    // The log also holds the request for the list, so the download is looked up by its path.
    auto download = std::find_if(all.begin(), all.end(), [](auto& r) { return r.path == "/getrelease"; });
    ASSERT_NE(all.end(), download);
    EXPECT_EQ("rid=18446744073709551615", download->query);
    // The archive lies whole in the temporary file.
    QFile file(updates->archiveFileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(archive.data()), int(archive.size())), file.readAll());
}

// The release list compares each release with what the unit reports: the
// one it runs is not offered, also not after it was installed from the list.
TEST_F(UpdatesControllerTest, InstalledReleaseIsNotOfferedAgain)
{
    bus.addPresent(unit(0x5061, "2"));
    start();
    select(0);
    // The starting version matters: it equals the first release in the list below, which is
    // therefore the one left out.
    ASSERT_EQ("1.02.18", updates->selectedDevice()->firmwareVersionString());
    FirmwareUpdatesModel* model = updates->updateListModel();
    auto version = [&](int r) { return model->data(model->index(r, 0), 259).toString(); };
    // Fetches again and waits for the whole list.
    auto refetch = [&](const std::string& list) {
        envelope("/api/rest/v1/release/list", list);
        // Waiting for rows is not enough on a second fetch, because the old rows are still there
        // and the new list may be empty. A reset of the model marks the new content in both cases.
        QSignalSpy reset(model, &QAbstractItemModel::modelReset);
        put("/Updates/Fetch", true);
        return processEventsUntil([&] { return reset.count() > 0 && !p("/Updates/IsFetching").toBool(); });
    };
    const std::string list = releases({{"3", "1.02.18"}, {"4", "1.03.0"}, {"5", "1.01"}});
    fetchReleases(list);
    ASSERT_EQ(2, model->rowCount());
    // Of 1.02.18, 1.03.0 and 1.01 the running 1.02.18 drops out and the rest keep their order. The
    // older 1.01 stays, so going back to an earlier release remains possible.
    EXPECT_EQ("1.03.0", version(0));
    EXPECT_EQ("1.01", version(1));

    serveArchive(calvexArchive(kCalvex75, 3000, 0x01030000));
    put("/Updates/CurrentUpdateIndex", 0);
    put("/Updates/InstallUpdate", true);
    ASSERT_TRUE(wait("/Updates/InstallationCompleted", true, 60000));
    ASSERT_TRUE(p("/Updates/InstallationSucceeded").toBool()) << p("/Updates/Status").toString().toStdString();

    // Back to the device list and the unit again: its list is fetched anew.
    put("/Updates/SelectedDevice", -1);
    put("/Updates/IsDeviceSelected", false);
    select(0);
    EXPECT_EQ("1.03", updates->selectedDevice()->firmwareVersionString());
    ASSERT_TRUE(refetch(list));
    // The unit now reports "1.03" and the release is called "1.03.0"; they must count as equal, so
    // a comparison of the plain texts would offer it again. The earlier 1.02.18 returns to the
    // list.
    ASSERT_EQ(2, model->rowCount());
    EXPECT_EQ("1.02.18", version(0));
    EXPECT_EQ("1.01", version(1));
    // Only the installed release: nothing to offer.
    ASSERT_TRUE(refetch(releases({{"4", "1.03.0"}})));
    EXPECT_EQ(0, model->rowCount());
}

TEST_F(UpdatesControllerTest, LocalArchiveReplacesAChosenRelease)
{
    auto calvex = unit(0x5061, "2");
    bus.addPresent(calvex);
    start();
    select(0);
    fetchReleases(releases({{"5", "1.03.0"}}));
    // A release is chosen first, so that the test can show the local file taking its place.
    put("/Updates/CurrentUpdateIndex", 0);
    ASSERT_FALSE(p("/Updates/PostUpdateUrl").toString().isEmpty());

    QTemporaryDir dir;
    QString path = dir.filePath("image.cvf");
    {
        // The inner block closes the file before its path is handed over. Otherwise the last bytes
        // might still sit in the buffer while the engine reads it.
        const Bytes archive = calvexArchive(kCalvex75, 500, 0x01040000);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(archive.data()), qint64(archive.size()));
    }
    put("/Updates/LocalFilePath", QUrl::fromLocalFile(path).toString());
    // Picking a file drops the chosen release and its page address at once, before the
    // installation starts. If the index stayed, it would be unclear which of the two to install.
    EXPECT_EQ(-1, p("/Updates/CurrentUpdateIndex").toInt());
    EXPECT_EQ("", p("/Updates/PostUpdateUrl").toString());
    put("/Updates/InstallUpdate", true);
    // The path is cleared as the installation takes it over, so a later attempt has to set it
    // again.
    EXPECT_EQ("", p("/Updates/LocalFilePath").toString());
    EXPECT_EQ("Not available", p("/Updates/CurrentUpdateVersion").toString());
    // The version of a local archive is not known at this point, so the generic page is used
    // without the version parameters.
    EXPECT_EQ("https://site.example/support/fwupdatetutorials/generic/post-update.html",
              p("/Updates/PostUpdateUrl").toString());
    ASSERT_TRUE(wait("/Updates/InstallationCompleted", true, 60000));
    EXPECT_TRUE(p("/Updates/InstallationSucceeded").toBool()) << p("/Updates/Status").toString().toStdString();
    // The version the unit reports, not the "Not available" of the archive.
    EXPECT_EQ("1.04", updates->selectedDevice()->firmwareVersionString());
    // Leaving the device rebuilds the list, which must then show the new version too and not the
    // one from before the update.
    put("/Updates/IsDeviceSelected", false);
    ASSERT_EQ(1, rows());
    EXPECT_EQ("1.04", row(0)->firmwareVersionString());
    // The local file was installed, not the release chosen before it.
    EXPECT_EQ(0, requestsTo("/getrelease"));
    // The archive holds 500 words of two bytes each.
    EXPECT_EQ(size_t(1000), calvex->flash().size());
}

TEST_F(UpdatesControllerTest, EveryFailureEndsOnTheResultPage)
{
    bus.addPresent(unit(0x5061, "2"));
    start();
    select(0);
    QTemporaryDir dir;
    const QString fifoPath = dir.filePath("pipe.cvf");
    // The pipe has no writer. If the controller tried to open it for reading, the open would block
    // and the test would hang, so its case also proves that the kind of file is checked first.
    ASSERT_EQ(0, mkfifo(QFile::encodeName(fifoPath).constData(), 0600));
    const QString fifo = QUrl::fromLocalFile(fifoPath).toString();
    // An empty localFile selects the download path, which uses downloadStatus and served;
    // otherwise those two are ignored. The expected status is compared as a prefix, because what
    // follows can depend on the system or the service.
    struct Case {
        const char* what;
        QString localFile; // empty: download release 0
        int downloadStatus;
        Bytes served;
        QString status; // start of the expected status text
    } cases[] = {
        {"download refused", "", 404, Bytes{'<', 'h', 't', 'm', 'l', '>'}, "Error while downloading firmware update: "},
        {"empty download", "", 200, Bytes{}, "Error while downloading firmware update: "},
        {"empty local file", localArchive(dir, "empty.cvf", {}), 0, {},
         "Firmware update failed: archive file appears to have no data."},
        {"missing local file", QUrl::fromLocalFile(dir.filePath("none.cvf")).toString(), 0, {},
         "Firmware update failed: failed to open image archive file"},
        {"archive of another product", localArchive(dir, "rm90.cvf", calvexArchive(kCalvexRm90, 100)), 0, {},
         "Error while installing firmware update"},
        // Refused before they are opened: opening a pipe would wait for a writer for ever.
        {"a pipe", fifo, 0, {}, "Firmware update failed: " + QDir::toNativeSeparators(fifoPath) + " is not a firmware archive file"},
        {"a device node", "file:///dev/null", 0, {}, "Firmware update failed: /dev/null is not a firmware archive file"},
        {"a folder", QUrl::fromLocalFile(dir.path()).toString(), 0, {}, "Firmware update failed: " + QDir::toNativeSeparators(dir.path()) + " is not a firmware archive file"},
    };
    // Fetched once for the whole table: the list stays through the failures, so each download case
    // can choose index 0 again.
    fetchReleases(releases({{"7", "1.03.0"}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The flag is still raised from the previous case. Left that way, the wait below would
        // return at once and check an old result.
        put("/Updates/InstallationCompleted", false);
        if (c.localFile.isEmpty()) {
            serveArchive(c.served, c.downloadStatus);
            put("/Updates/CurrentUpdateIndex", 0);
        } else {
            put("/Updates/LocalFilePath", c.localFile);
        }
        put("/Updates/InstallUpdate", true);
        ASSERT_TRUE(wait("/Updates/InstallationCompleted", true, 60000));
        EXPECT_FALSE(p("/Updates/InstallationSucceeded").toBool());
        EXPECT_FALSE(p("/Updates/IsInstalling").toBool());
        EXPECT_TRUE(p("/Updates/Status").toString().startsWith(c.status)) << p("/Updates/Status").toString().toStdString();
        // Also checked for local files, as a flag left raised by one case would show in the next.
        EXPECT_FALSE(p("/Updates/IsDownloadingFirmwareImage").toBool());
    }
}

TEST_F(UpdatesControllerTest, StartRefusedByTheLibraryEndsFailed)
{
    bus.addPresent(unit(0x5061, "2"));
    start();
    select(0);
    QTemporaryDir dir;
    QString path = dir.filePath("junk.cvf");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Readable and not empty, so it passes the checks on the file itself and is turned down
        // for its content.
        f.write("not an archive at all");
    }
    put("/Updates/LocalFilePath", QUrl::fromLocalFile(path).toString());
    put("/Updates/InstallUpdate", true);
    ASSERT_TRUE(wait("/Updates/InstallationCompleted", true));
    EXPECT_FALSE(p("/Updates/InstallationSucceeded").toBool());
    QString status = p("/Updates/Status").toString();
    // Two endings are accepted: the library may refuse the start with a negative code, or accept
    // it and report the failure from its engine.
    EXPECT_TRUE(status.startsWith("Failed to start firmware update. Error code: -")
                || status == "Error while installing firmware update")
        << status.toStdString();
}

TEST_F(UpdatesControllerTest, UnplugDuringTheInstallationKeepsTheUpdatePages)
{
    // The unit drops off after 20000 bytes. The archive of 30000 words needs 60000, so the loss
    // comes about a third of the way through.
    auto calvex = unit(0x5061, "2", 20000);
    bus.addPresent(calvex);
    start();
    select(0);
    QTemporaryDir dir;
    QString path = dir.filePath("image.cvf");
    {
        const Bytes archive = calvexArchive(kCalvex75, 30000);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(archive.data()), qint64(archive.size()));
    }
    put("/Updates/LocalFilePath", QUrl::fromLocalFile(path).toString());
    put("/Updates/InstallUpdate", true);
    ASSERT_TRUE(wait("/Updates/InstallationCompleted", true, 60000));
    EXPECT_FALSE(p("/Updates/InstallationSucceeded").toBool());
    // Said whichever comes first, the failed write or the departure.
    EXPECT_TRUE(processEventsUntil([&] {
        return p("/Updates/Status").toString() == "Error while installing firmware update: the device was disconnected.";
    })) << p("/Updates/Status").toString().toStdString();
    // The departed unit has lost its row and index, yet the device stays selected so that the
    // result page can be shown.
    EXPECT_TRUE(p("/Updates/IsDeviceSelected").toBool());
    ASSERT_TRUE(processEventsUntil([&] { return rows() == 0; }));
    EXPECT_EQ(-1, p("/Updates/SelectedDevice").toInt());

    // Back on the bus under the same handle: listed again, and it updates.
    DEVHANDLE before = updates->selectedDevice()->handle();
    // A new unit on the same port and without a drop limit, so this time the whole image can be
    // written.
    auto again = unit(0x5061, "2");
    bus.plug(again);
    ASSERT_TRUE(processEventsUntil([&] { return rows() == 1; }));
    EXPECT_EQ(before, row(0)->handle());
    // The old result is cleared and the device page left before the unit is selected again;
    // otherwise the second attempt would be judged by the first one's flags.
    put("/Updates/InstallationCompleted", false);
    put("/Updates/IsDeviceSelected", false);
    select(0);
    put("/Updates/LocalFilePath", QUrl::fromLocalFile(path).toString());
    put("/Updates/InstallUpdate", true);
    ASSERT_TRUE(wait("/Updates/InstallationCompleted", true, 60000));
    EXPECT_TRUE(p("/Updates/InstallationSucceeded").toBool()) << p("/Updates/Status").toString().toStdString();
}

TEST_F(UpdatesControllerTest, LateReleaseListOfAnotherDeviceIsDropped)
{
    bus.addPresent(unit(0x5061, "2"));
    bus.addPresent(unit(0x5062, "3"));
    start();
    select(0);
    // The answer is held back for 1500 ms. The test later runs events for 2500 ms, long enough for
    // it to arrive after the switch to the other unit.
    envelope("/api/rest/v1/release/list", releases({{"1", "9.99"}}), 1500);
    put("/Updates/Fetch", true);
    ASSERT_TRUE(wait("/Updates/IsFetching", true));
    // The user goes back and picks the other device before the answer.
    put("/Updates/IsDeviceSelected", false);
    select(1);
    // The switch gives up the running fetch at once, although its request is still open. If the
    // flag stayed up, the new device could not be told to be idle.
    EXPECT_FALSE(p("/Updates/IsFetching").toBool());
    envelope("/api/rest/v1/release/list", releases({{"2", "3.00"}}));
    put("/Updates/Fetch", true);
    ASSERT_TRUE(processEventsUntil([&] { return updates->updateListModel()->rowCount() == 1; }));
    // Give the slow answer time to arrive; it must not land in this list.
    processEventsUntil([] { return false; }, 2500);
    // Still one row, and it is 3.00: the late 9.99 neither replaced the list nor was added to it.
    ASSERT_EQ(1, updates->updateListModel()->rowCount());
    EXPECT_EQ("3.00", updates->updateListModel()->data(updates->updateListModel()->index(0, 0), 259).toString());
    EXPECT_FALSE(p("/Updates/Fetch").toBool());
}

TEST_F(UpdatesControllerTest, CancelRecordsTheResultAndQuitWaitsForTheEngine)
{
    auto calvex = unit(0x5061, "2");
    bus.addPresent(calvex);
    start();
    select(0);
    QTemporaryDir dir;
    QString path = dir.filePath("image.cvf");
    // Large enough that the update is still running when the cancel comes; it amounts to 120000
    // bytes of flash.
    const size_t words = 60000;
    {
        const Bytes archive = calvexArchive(kCalvex75, words);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(archive.data()), qint64(archive.size()));
    }
    put("/Updates/LocalFilePath", QUrl::fromLocalFile(path).toString());
    put("/Updates/InstallUpdate", true);
    // Progress above 5 % shows that the engine is writing. A cancel before that would test giving
    // up a start and not stopping a running update.
    ASSERT_TRUE(processEventsUntil([&] { return p("/Updates/Progress").toDouble() > 0.05; }, 60000));
    put("/Updates/CancelUpdate", true);
    EXPECT_FALSE(p("/Updates/CancelUpdate").toBool());
    // The result is recorded within the write of CancelUpdate, without waiting for the engine,
    // which is still busy at this point.
    EXPECT_TRUE(p("/Updates/InstallationCompleted").toBool());
    EXPECT_FALSE(p("/Updates/InstallationSucceeded").toBool());
    EXPECT_EQ("Firmware update has been canceled", p("/Updates/Status").toString());
    // Quitting now must not free the library under the running engine: this
    // family cannot stop, so the update runs to its end first.
    stop();
    // The full 120000 bytes are there once stop() has returned, so the shutdown did wait. The unit
    // can be read because the test holds its own pointer to it.
    EXPECT_EQ(words * 2, calvex->flash().size());
}

// The device's ends of an installation: a cancelled update is a failed one,
// and only a running installation can end (a report after the user's cancel
// changes nothing).
TEST_F(UpdatesControllerTest, DeviceEndsOnlyEndARunningInstallation)
{
    bus.addPresent(unit(0x5061, "2"));
    start();
    select(0);
    // The listener is the controller's child, through which library notifications come in. Calling
    // it directly lets the test choose the report and its moment without a real update.
    auto* listener = updates->findChild<DevLibListener*>();
    ASSERT_NE(nullptr, listener);
    // installing and cancelFirst set the state before the report; completed, succeeded and status
    // are what must be there afterwards. In the last case nothing is running, so the report must
    // leave even the text "untouched".
    const struct {
        const char* name;
        bool installing;
        bool cancelFirst;
        bool completed;
        bool succeeded;
        const char* status;
    } cases[] = {
        {"DeviceUpdateCancelled", true, false, true, false, "Error while installing firmware update"},
        {"DeviceUpdateFailed", true, false, true, false, "Error while installing firmware update"},
        {"DeviceUpdateFinished", true, false, true, true, "Firmware update completed."},
        {"DeviceUpdateFinished", true, true, true, false, "Firmware update has been canceled"},
        {"DeviceUpdateFailed", true, true, true, false, "Firmware update has been canceled"},
        {"DeviceUpdateFinished", false, false, false, false, "untouched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.cancelFirst ? " after a cancel" : ""));
        // The state is written directly, as no update runs here. The result flags of the previous
        // case are cleared before IsInstalling is raised.
        put("/Updates/InstallationCompleted", false);
        put("/Updates/InstallationSucceeded", false);
        put("/Updates/Status", "untouched");
        put("/Updates/IsInstalling", c.installing);
        if (c.cancelFirst)
            put("/Updates/CancelUpdate", true);
        // On the GUI thread the listener's signal reaches the controller at once.
        listener->handleNrDeviceLibNotification(row(0)->handle(), NrString(c.name), NrVariant(), nullptr);
        EXPECT_FALSE(p("/Updates/IsInstalling").toBool());
        EXPECT_EQ(c.completed, p("/Updates/InstallationCompleted").toBool());
        EXPECT_EQ(c.succeeded, p("/Updates/InstallationSucceeded").toBool());
        // Converted to std::string so that the comparison is by content and a mismatch prints
        // readable text.
        EXPECT_EQ(c.status, p("/Updates/Status").toString().toStdString());
    }
}

// A unit that leaves before its image could be handed over ends the attempt
// on the failed result with a text, after a download and for a local archive.
TEST_F(UpdatesControllerTest, UnitGoneBeforeTheStartEndsFailed)
{
    bus.addPresent(unit(0x5061, "2"));
    start();
    select(0);
    // The 1500 ms leave time to unplug the unit and see its row disappear while the archive is
    // still on its way.
    installWithSlowDownload(1500);
    ASSERT_TRUE(bus.unplug(loc("2")));
    ASSERT_TRUE(processEventsUntil([&] { return rows() == 0; }));
    ASSERT_TRUE(wait("/Updates/InstallationCompleted", true, 30000));
    EXPECT_FALSE(p("/Updates/InstallationSucceeded").toBool());
    EXPECT_FALSE(p("/Updates/IsInstalling").toBool());
    const QString gone = "Firmware update failed: the device was disconnected before the update could start.";
    EXPECT_EQ(gone, p("/Updates/Status").toString());
    // The result page stays until the user leaves it.
    EXPECT_TRUE(p("/Updates/IsDeviceSelected").toBool());

    // A local archive for a unit that went while the release list showed.
    bus.plug(unit(0x5061, "2"));
    // The old result is cleared and the page left first, so that the returning unit can be
    // selected from the list like a new one.
    put("/Updates/InstallationCompleted", false);
    put("/Updates/IsDeviceSelected", false);
    ASSERT_TRUE(processEventsUntil([&] { return rows() == 1; }));
    select(0);
    ASSERT_TRUE(bus.unplug(loc("2")));
    // Nothing is being installed now, so losing the selected unit leads back to the device list,
    // in contrast to the first half of the test.
    ASSERT_TRUE(processEventsUntil([&] { return !p("/Updates/IsDeviceSelected").toBool(); }));
    // The file need not exist: the attempt ends on the missing device before the path matters. The
    // checks follow without running events, so the failure has to be recorded within the write.
    put("/Updates/LocalFilePath", "file:///tmp/any.cvf");
    put("/Updates/InstallUpdate", true);
    EXPECT_TRUE(p("/Updates/InstallationCompleted").toBool());
    EXPECT_FALSE(p("/Updates/InstallationSucceeded").toBool());
    EXPECT_FALSE(p("/Updates/IsInstalling").toBool());
    EXPECT_EQ(gone, p("/Updates/Status").toString());
}

// The start runs off the GUI thread, so the device's own reports may come
// before the start's result: the first end of the attempt is its result.
TEST_F(UpdatesControllerTest, DeviceReportsBeforeTheStartsResultKeepTheirEnd)
{
    bus.addPresent(unit(0x5061, "2"));
    start();
    select(0);
    auto* listener = updates->findChild<DevLibListener*>();
    ASSERT_NE(nullptr, listener);
    QTemporaryDir dir;
    const Bytes junk{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'};
    // The local file decides the result of the start: the good archive is accepted and the junk
    // refused. The report given by hand comes earlier and settles the outcome.
    const struct {
        const char* what;
        QString file;
        const char* report; // told before the start's result is handled
        bool succeeded;
        const char* status;
    } cases[] = {
        {"finished before a started result", localArchive(dir, "good.cvf", calvexArchive(kCalvex75, 500)),
         "DeviceUpdateFinished", true, "Firmware update completed."},
        {"failed before a refused result", localArchive(dir, "junk.cvf", junk), "DeviceUpdateFailed", false,
         "Error while installing firmware update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both spies exist before the installation starts, so they count the report made by hand
        // and also the engine's own.
        QSignalSpy finished(listener, &DevLibListener::deviceUpdateFinished);
        QSignalSpy failed(listener, &DevLibListener::deviceUpdateFailed);
        put("/Updates/InstallationCompleted", false);
        put("/Updates/LocalFilePath", c.file);
        put("/Updates/InstallUpdate", true);
        // Nothing of the start has been handled yet: no event has run.
        EXPECT_TRUE(updates->isUpdateStarting());
        EXPECT_TRUE(p("/Updates/IsInstalling").toBool());
        // Progress is accepted even before the start's result is known. The value 0.5 is exact in
        // both float and double, so the conversion does not disturb the comparison.
        listener->handleNrDeviceLibNotification(row(0)->handle(), NrString("DeviceUpdateStatus"), NrVariant(0.5f),
                                                nullptr);
        EXPECT_DOUBLE_EQ(0.5, p("/Updates/Progress").toDouble());
        listener->handleNrDeviceLibNotification(row(0)->handle(), NrString(c.report), NrVariant(), nullptr);
        ASSERT_TRUE(p("/Updates/InstallationCompleted").toBool());
        // The start's result and the engine's own reports, up to its end,
        // arrive now and change nothing.
        ASSERT_TRUE(processEventsUntil(
            [&] { return !updates->isUpdateStarting() && finished.count() + failed.count() >= 2; }, 20000));
        // The wait ended with two reports counted, one made by hand and one from the engine.
        // Without it the engine's late report could fall into the next case.
        EXPECT_EQ(c.succeeded, p("/Updates/InstallationSucceeded").toBool());
        EXPECT_EQ(c.status, p("/Updates/Status").toString().toStdString());
        EXPECT_FALSE(p("/Updates/IsInstalling").toBool());
    }
}

// The program closes while a download is still on its way: the archive file
// goes with the controller and the download, arriving later, writes nothing.
TEST_F(UpdatesControllerTest, DownloadEndingAfterTheControllerLeavesNoFile)
{
    bus.addPresent(unit(0x5061, "2"));
    start();
    select(0);
    installWithSlowDownload(1500);
    // The name is copied now, because stop() clears the controller pointer and the file goes with
    // the controller.
    const QFileInfo file(updates->archiveFileName());
    ASSERT_TRUE(QFileInfo::exists(file.filePath()));
    stop();
    // The download's thread outlives the controller. Checking before it ends would miss a file
    // that it creates afterwards.
    ASSERT_TRUE(WorkerLaunch::waitForAll(30000));
    // Makes sure that a download was really asked for; without one the missing file would prove
    // nothing.
    EXPECT_GE(requestsTo("/getrelease"), 1);
    EXPECT_FALSE(QFileInfo::exists(file.filePath()));
    // The trailing "*" also catches leftovers beside the file whose names begin with its name,
    // hidden ones included.
    EXPECT_TRUE(QDir(file.absolutePath()).entryList({file.fileName() + "*"}, QDir::Files | QDir::Hidden).isEmpty());
}

// A download cancelled (the user closing the window) is given up: when it
// arrives later nothing is installed and the cancelled result stays.
TEST_F(UpdatesControllerTest, CancelledDownloadInstallsNothingWhenItArrives)
{
    auto calvex = unit(0x5061, "2");
    bus.addPresent(calvex);
    start();
    select(0);
    // The delay of 1000 ms puts the cancel ahead of the arrival of the archive.
    installWithSlowDownload(1000);
    put("/Updates/CancelUpdate", true);
    // The cancel ends the downloading state at once, although the request itself goes on until the
    // service answers.
    EXPECT_FALSE(p("/Updates/IsDownloadingFirmwareImage").toBool());
    // Its reports reach the controller before its thread ends.
    ASSERT_TRUE(WorkerLaunch::waitForAll(30000));
    EXPECT_EQ(1, requestsTo("/getrelease"));
    EXPECT_EQ("Firmware update has been canceled", p("/Updates/Status").toString());
    EXPECT_FALSE(p("/Updates/IsInstalling").toBool());
    // The service did deliver a valid archive for this unit, so an empty flash shows that the
    // arrival started no installation.
    EXPECT_TRUE(calvex->flash().empty());
    QFile file(updates->archiveFileName());
    // Unlike after a shutdown, the controller still lives and so does its file. It must open and
    // be empty.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(0, file.size()) << "the given-up download was written";
}

} // namespace
