// The updater's window end to end: the real screens, driven through their
// items (found by objectName) against simulated units from a scenario file
// and the local HTTPS web service. Every step leaves a screenshot in the
// build folder, checked for showing the page it should.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QElapsedTimer>
#include <QUrl>
#include <QWheelEvent>
#include <QtWebEngine/QtWebEngine>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <algorithm>
#include <set>
#include <vector>

#include "ControlLayer.h"
#include "DevLibListener.h"
#include "Device.h"
#include "DeviceComponent.h"
#include "NrVersion.h"
#include "LsanSuppressions.h"
#include "UpdateUtility.h"
#include "UpdatesController.h"
#include "WebWorkers.h"
#include "support/AppTestSupport.h"
#include "support/QtTestApp.h"

using namespace apptest;

namespace {

constexpr uint32_t kCalvex75 = 0x00200001;
constexpr int kNo = 0x00010000;  // StandardButton.No
constexpr int kYes = 0x00004000; // StandardButton.Yes

QString screenshotDir()
{
    QString dir = qEnvironmentVariable("NR_SCREENSHOT_DIR");
    return dir.isEmpty() ? QString(NR_SCREENSHOT_DEFAULT_DIR) : dir;
}

void findAll(QObject* from, const QString& name, QList<QQuickItem*>& out, QSet<QObject*>& seen)
{
    if (!from || seen.contains(from))
        return;
    seen.insert(from);
    auto* item = qobject_cast<QQuickItem*>(from);
    if (item && item->objectName() == name)
        out.append(item);
    for (QObject* child : from->children())
        findAll(child, name, out, seen);
    if (item)
        for (QQuickItem* child : item->childItems())
            findAll(child, name, out, seen);
}

// Shown on the screen: visible along its whole chain, opaque enough, not
// empty and inside the window.
bool onScreen(QQuickItem* item)
{
    if (!item || !item->isVisible() || item->width() <= 0 || item->height() <= 0 || !item->window())
        return false;
    for (QQuickItem* i = item; i; i = i->parentItem())
        if (i->opacity() < 0.5)
            return false;
    QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    return r.intersects(QRectF(0, 0, item->window()->width(), item->window()->height()));
}

// Every value an item's "value" property takes.
class ValueRecorder : public QObject {
    Q_OBJECT
public:
    explicit ValueRecorder(QObject* item) { connect(item, SIGNAL(valueChanged()), this, SLOT(take())); }
    std::vector<double> seen;
private slots:
    void take() { seen.push_back(sender()->property("value").toDouble()); }
};

// The page engine trusts only the NSS database in $HOME/.pki/nssdb (main()
// points HOME at a fresh folder): the service's CA goes in there once, before
// the first page loads.
// A service started again has a CA of its own, which replaces the old one.
void trustServiceCa()
{
    static std::string trusted;
    if (trusted == service().caFile())
        return;
    const QString db = QDir::homePath() + "/.pki/nssdb";
    ASSERT_TRUE(QDir().mkpath(db));
    const QString sqlDb = "sql:" + db;
    if (trusted.empty())
        ASSERT_EQ(0, QProcess::execute("certutil", {"-d", sqlDb, "-N", "--empty-password"})) << "certutil missing?";
    else
        ASSERT_EQ(0, QProcess::execute("certutil", {"-d", sqlDb, "-D", "-n", "norvane-demo"}));
    ASSERT_EQ(0, QProcess::execute("certutil", {"-d", sqlDb, "-A", "-t", "C,,", "-n", "norvane-demo", "-i",
                                                QString::fromStdString(service().caFile())}));
    trusted = service().caFile();
}

bool serviceSaw(const std::string& path)
{
    for (const NrTestWebService::Request& r : service().requests())
        if (r.method == "GET" && r.path == path)
            return true;
    return false;
}

class UpdaterWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        trustServiceCa();
        resetSettings();
        QSettings settings;
        // The maker's pages come from the local service too.
        settings.setValue("WebService/SiteHost", QString::fromStdString(service().host()));
        settings.sync();
        ASSERT_TRUE(folder.isValid());
        QDir().mkpath(screenshotDir());
        page("/demo/pre-update.html", "Before you update");
        page("/support/fwupdatetutorials/generic/post-update.html", "Update finished");
        page("/support/fwupdatetutorials/generic/failed-update.html", "Update failed");
    }
    void TearDown() override
    {
        utility.reset();
        unsetenv("NORVANE_SIMULATION");
    }

    void page(const std::string& path, const std::string& heading)
    {
        NrTestWebService::Reply r;
        r.body = "<html><body style='background:#224422;color:white'><h1>" + heading + "</h1>"
            + "<p>Demo page.</p></body></html>";
        r.contentType = "text/html";
        ASSERT_TRUE(service().setReply("GET", path, r));
    }

    // Starts the program's application object on the scenario's units.
    void start(const std::string& devicesJson)
    {
        QString path = folder.filePath("scenario.json");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(("{\"devices\": [" + devicesJson + "]}").c_str());
        f.close();
        setenv("NORVANE_SIMULATION", path.toUtf8().constData(), 1);
        utility = std::make_unique<UpdateUtility>();
        ASSERT_FALSE(utility->engine()->rootObjects().isEmpty());
        window = qobject_cast<QQuickWindow*>(utility->engine()->rootObjects().first());
        ASSERT_NE(nullptr, window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        keepGraphicsDriversLoaded();
        layer = utility->controlLayer();
    }

    QQuickItem* find(const QString& name)
    {
        QList<QQuickItem*> found;
        QSet<QObject*> seen;
        findAll(window, name, found, seen);
        findAll(window->contentItem(), name, found, seen);
        for (QQuickItem* i : found)
            if (onScreen(i))
                return i;
        return found.isEmpty() ? nullptr : found.first();
    }
    // Presses a dialog's standard button as its own button would.
    void answer(const char* dialog, int button)
    {
        QQmlExpression e(qmlContext(window), window, QString("%1.click(%2)").arg(dialog).arg(button));
        e.evaluate();
        EXPECT_FALSE(e.hasError()) << e.error().toString().toStdString();
    }

    QObject* findObject(const char* name) { return window->findChild<QObject*>(name); }

    // Waits until the item is on the screen.
    QQuickItem* shown(const QString& name, int ms = 15000)
    {
        QQuickItem* item = nullptr;
        processEventsUntil([&] { return onScreen(item = find(name)); }, ms);
        return onScreen(item) ? item : nullptr;
    }
    bool gone(const QString& name, int ms = 15000)
    {
        return processEventsUntil([&] { return !onScreen(find(name)); }, ms);
    }

    static bool isInside(QQuickItem* inner, QQuickItem* outer)
    {
        for (QQuickItem* i = inner; i; i = i->parentItem())
            if (i == outer)
                return true;
        return false;
    }

    // A press and a release as the window gets them from the system (QtTest's
    // own mouse helpers want a widgets application, which the program is not).
    void press(const QPointF& at)
    {
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent e(type, at, window->mapToGlobal(at.toPoint()), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QGuiApplication::sendEvent(window, &e);
            QTest::qWait(20);
        }
        QTest::qWait(30);
    }

    void click(const QString& name)
    {
        QQuickItem* item = shown(name);
        ASSERT_NE(nullptr, item) << name.toStdString();
        ASSERT_TRUE(item->isEnabled()) << name.toStdString();
        press(item->mapToScene(QPointF(item->width() / 2, item->height() / 2)));
    }

    // Saves the window's picture and checks it shows the page: not blank, and
    // the key item on the screen with something drawn where it stands.
    void shoot(const QString& name, const QString& keyItem)
    {
        QQuickItem* key = shown(keyItem);
        ASSERT_NE(nullptr, key) << "key item " << keyItem.toStdString() << " of " << name.toStdString();
        EXPECT_TRUE(processEventsUntil([&] { return webPagesSettled(); }, 30000))
            << "a web page still loads in " << name.toStdString();
        QTest::qWait(150); // colour and opacity animations
        QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(withDialogs(image).save(QDir(screenshotDir()).filePath(name + ".png")));
        std::set<QRgb> colours;
        for (int y = 0; y < image.height(); y += 3)
            for (int x = 0; x < image.width(); x += 3)
                colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 8u) << name.toStdString() << " looks blank";
        QRect r = key->mapRectToScene(QRectF(0, 0, key->width(), key->height())).toAlignedRect();
        r = r.intersected(image.rect());
        std::set<QRgb> inKey;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                inKey.insert(image.pixel(x, y));
        EXPECT_GT(inKey.size(), 1u) << "nothing drawn at " << keyItem.toStdString() << " in " << name.toStdString();
    }

    // No web page in the window still stands behind its waiting line.
    bool webPagesSettled()
    {
        QList<QQuickItem*> waiting;
        QSet<QObject*> seen;
        findAll(window->contentItem(), "webWaitText", waiting, seen);
        return std::none_of(waiting.begin(), waiting.end(), [](QQuickItem* i) { return i->isVisible(); });
    }

    // The window's picture with the dialogs it shows drawn over it. The bare X
    // server has no window manager to place them: each is drawn centred over
    // the window, where one would put a dialog of the window.
    QImage withDialogs(const QImage& image)
    {
        QList<QPair<QRect, QImage>> dialogs;
        const QRect main(QPoint(0, 0), image.size());
        QRect all = main;
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (auto* d = qobject_cast<QQuickWindow*>(w); d && d != window && d->isVisible()) {
                QImage picture = d->grabWindow();
                QRect at(QPoint(0, 0), picture.size());
                at.moveCenter(main.center());
                dialogs.append({at, picture});
                all |= at;
            }
        if (dialogs.isEmpty())
            return image;
        QImage canvas(all.size(), QImage::Format_RGB32);
        canvas.fill(QColor("#3c3c3c"));
        QPainter painter(&canvas);
        painter.drawImage(main.topLeft() - all.topLeft(), image);
        for (const auto& d : dialogs) {
            painter.setPen(QColor("#808080"));
            painter.drawRect(d.first.translated(-all.topLeft()).adjusted(-1, -1, 0, 0));
            painter.drawImage(d.first.topLeft() - all.topLeft(), d.second);
        }
        return canvas;
    }

    void key(int code, const QString& text)
    {
        for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QKeyEvent e(type, code, Qt::NoModifier, text);
            QGuiApplication::sendEvent(window, &e);
        }
        QTest::qWait(10);
    }
    void type(const char* text)
    {
        for (const char* c = text; *c; ++c)
            key(QChar(*c).toUpper().unicode(), QString(QChar(*c)));
    }

    // A dialog has a window of its own: saves the picture of the shown one.
    void shootDialog(const QString& name)
    {
        QQuickWindow* shownDialog = nullptr;
        processEventsUntil([&] {
            for (QWindow* w : QGuiApplication::topLevelWindows())
                if (w != window && w->isVisible() && qobject_cast<QQuickWindow*>(w))
                    shownDialog = qobject_cast<QQuickWindow*>(w);
            return shownDialog != nullptr;
        });
        ASSERT_NE(nullptr, shownDialog) << name.toStdString();
        QTest::qWait(150);
        QImage image = shownDialog->grabWindow();
        ASSERT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(QDir(screenshotDir()).filePath(name + ".png")));
    }

    // The test's session bus has no password store, so a remembered sign-in
    // says once that the password was not kept; the user closes that notice.
    // As a person signs in: a click on each field before typing in it, and one on the button.
    void signInFromTheBox(const char* user, const char* password)
    {
        click("usernameField");
        type(user);
        click("passwordField");
        type(password);
        click("signInButton");
    }

    void closePasswordNotice(const char* picture = nullptr)
    {
        QObject* notice = findObject("accountNoticeDialog");
        ASSERT_NE(nullptr, notice);
        ASSERT_TRUE(processEventsUntil([&] { return notice->property("visible").toBool(); }, 20000));
        EXPECT_TRUE(notice->property("text").toString().contains("could not be saved"))
            << notice->property("text").toString().toStdString();
        if (picture)
            shootDialog(picture);
        answer("accountNoticeDialog", 0x00000400); // StandardButton.Ok
        ASSERT_TRUE(processEventsUntil([&] { return !notice->property("visible").toBool(); }));
        EXPECT_EQ("", p("/Account/Notice").toString());
    }

    QVariant p(const char* path) { return get(layer, path); }
    bool wait(const char* path, const QVariant& v, int ms = 30000) { return waitFor(layer, path, v, ms); }

    void releaseList(const std::string& preUpdate, unsigned delayMs = 0)
    {
        std::string pre = preUpdate.empty() ? "" : ",\"pre_update_url\":\"https://" + service().host() + preUpdate + "\"";
        envelope("/api/rest/v1/release/list",
                 "{\"releases\":[{\"id\":7,\"version\":\"1.10\",\"release_date\":\"2026-12-01\","
                 "\"description\":\"Faster start-up.\\nQuieter fan.\"" + pre + "}]}",
                 delayMs);
    }
    void serveArchive(size_t words, unsigned delayMs)
    {
        Bytes archive = calvexArchive(kCalvex75, words);
        NrTestWebService::Reply r;
        r.body.assign(archive.begin(), archive.end());
        r.contentType = "application/octet-stream";
        r.delayMs = delayMs;
        ASSERT_TRUE(service().setReply("GET", "/getrelease", r));
    }
    QString writeArchive(size_t words)
    {
        Bytes archive = calvexArchive(kCalvex75, words);
        QString path = folder.filePath("local.qnf");
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(reinterpret_cast<const char*>(archive.data()), qint64(archive.size()));
        return path;
    }

    void goOffline()
    {
        click("offlineButton");
        ASSERT_NE(nullptr, shown("deviceRow0"));
    }

    QTemporaryDir folder;
    std::unique_ptr<UpdateUtility> utility;
    QQuickWindow* window = nullptr;
    ControlLayer* layer = nullptr;
};

const char* kCalvexUnit = R"({"family": "Calvex", "model": "Calvex_75", "location": "1-2"})";

TEST_F(UpdaterWindowTest, SignInWithEnterThenReleaseToResultPage)
{
    envelope("/api/rest/v1/login", "{\"token\":\"abc123\"}", 300);
    releaseList("/demo/pre-update.html", 1500);
    serveArchive(30000, 2000);
    start(kCalvexUnit);
    shoot("01-sign-in", "loginDialog");

    // Neither the button nor Enter signs in with empty fields.
    QQuickItem* signIn = shown("signInButton");
    ASSERT_NE(nullptr, signIn);
    EXPECT_FALSE(signIn->isEnabled());
    click("passwordField");
    key(Qt::Key_Return, "\r");
    QTest::qWait(100);
    EXPECT_FALSE(p("/Account/IsLoggingIn").toBool());

    click("usernameField");
    type("demo@example.com");
    click("passwordField");
    type("secret");
    key(Qt::Key_Return, "\r");
    ASSERT_TRUE(wait("/Account/IsLoggedIn", true));
    EXPECT_EQ("demo@example.com", p("/Account/Username").toString());
    closePasswordNotice();

    // The sign-in's version check finds a newer program: the dialog asks once.
    QObject* newVersion = findObject("newVersionDialog");
    ASSERT_NE(nullptr, newVersion);
    ASSERT_TRUE(processEventsUntil([&] { return newVersion->property("visible").toBool(); }, 15000));
    answer("newVersionDialog", kNo);
    ASSERT_TRUE(processEventsUntil([&] { return !newVersion->property("visible").toBool(); }));

    shoot("02-device-list", "deviceRow0");
    QQuickItem* image = find("deviceImage");
    ASSERT_NE(nullptr, image);
    EXPECT_EQ("qrc:/images/device-render-calvex-75-150.png", image->property("source").toUrl().toString());
    EXPECT_EQ(QVariant(1), image->property("status")); // Image.Ready

    click("deviceRow0");
    shoot("03-fetching", "fetchingText");
    shoot("04-release-list", "releaseRow0");
    QQuickItem* header = shown("headerImage");
    ASSERT_NE(nullptr, header);
    EXPECT_EQ(QVariant(1), header->property("status"));

    click("releaseUpdateButton");
    shoot("05-confirm", "confirmPage");
    click("continueButton");
    shoot("06-licence", "eulaPage");
    click("acceptButton");
    ASSERT_NE(nullptr, shown("preUpdatePage"));
    QQuickItem* web = shown("webView", 30000);
    ASSERT_NE(nullptr, web) << "the pre-update page did not load";
    // Only a trusted certificate lets the request through to the service.
    EXPECT_TRUE(serviceSaw("/demo/pre-update.html")) << "the page engine refused the service's certificate";
    shoot("07-pre-update", "webView");
    click("nextButton");
    QObject* bar = shown("progressBar");
    ASSERT_NE(nullptr, bar);
    ValueRecorder values(bar);
    shoot("08-progress", "progressPage");
    ASSERT_TRUE(wait("/Updates/InstallationCompleted", true, 60000));
    EXPECT_TRUE(std::any_of(values.seen.begin(), values.seen.end(), [](double v) { return v > 0.0 && v < 1.0; }))
        << "the bar never moved";
    EXPECT_TRUE(p("/Updates/InstallationSucceeded").toBool());
    ASSERT_NE(nullptr, shown("resultPage"));
    QQuickItem* resultWeb = shown("webView", 30000);
    ASSERT_NE(nullptr, resultWeb);
    EXPECT_TRUE(resultWeb->property("url").toString().contains("post-update.html"));
    shoot("09-result-success", "webView");

    click("resultContinueButton");
    ASSERT_NE(nullptr, shown("deviceRow0"));
    EXPECT_FALSE(p("/Updates/InstallationCompleted").toBool());
}

TEST_F(UpdaterWindowTest, OfflineLocalArchiveBackDeclineAndFailurePage)
{
    start(R"({"family": "Calvex", "model": "Calvex_75", "location": "1-2", "checksumFailure": true})");
    goOffline();
    click("deviceRow0");
    ASSERT_NE(nullptr, shown("noUpdatesText"));
    EXPECT_FALSE(onScreen(find("retryButton")));
    // The driver check that follows every selection (product type 4) is
    // not the release list; it may go out once 2 s have passed.
    EXPECT_TRUE([&] {
        for (const auto& r : service().requests()) {
            const auto query = NrTestWebService::Request::pairs(r.query);
            const bool drivers = std::find(query.begin(), query.end(),
                                           std::make_pair(std::string("products_id"), std::string("4")))
                                 != query.end();
            if (r.path == "/api/rest/v1/release/list" && !drivers)
                return false;
        }
        return true;
    }());
    shoot("10-offline-release-list", "noUpdatesText");

    // The file entry: the dialog's filters, then the chosen archive.
    QObject* dialog = findObject("fileDialog");
    ASSERT_NE(nullptr, dialog);
    QStringList filters = dialog->property("nameFilters").toStringList();
    ASSERT_EQ(2, filters.size());
    EXPECT_EQ("All files (*)", filters[1]);
    EXPECT_FALSE(filters[0].isEmpty());
    QString archive = writeArchive(2000);
    click("chooseFileButton");
    ASSERT_TRUE(processEventsUntil([&] { return dialog->property("visible").toBool(); }));
    shootDialog("11-file-dialog");
    // Picks the file as the dialog's own "OK" does.
    QQmlExpression pick(qmlContext(dialog), dialog,
                        QString("clearSelection(); addSelection(\"%1\"); accept()")
                            .arg(QUrl::fromLocalFile(archive).toString()));
    pick.evaluate();
    ASSERT_FALSE(pick.hasError()) << pick.error().toString().toStdString();
    EXPECT_EQ(QUrl::fromLocalFile(archive).toString(), p("/Updates/LocalFilePath").toString());
    shoot("12-local-file", "localFilePathText");

    // Declining the licence goes back and starts nothing.
    click("localUpdateButton");
    ASSERT_NE(nullptr, shown("eulaPage"));
    click("declineButton");
    ASSERT_NE(nullptr, shown("updatesListPage"));
    EXPECT_FALSE(p("/Updates/IsInstalling").toBool());
    EXPECT_EQ(-1, p("/Updates/CurrentUpdateIndex").toInt());

    // Accepting with no pre-update page goes straight to the progress page,
    // and the unit's refusal ends on the failure page.
    click("localUpdateButton");
    ASSERT_NE(nullptr, shown("eulaPage"));
    click("acceptButton");
    ASSERT_TRUE(wait("/Updates/InstallationCompleted", true, 60000));
    EXPECT_FALSE(p("/Updates/InstallationSucceeded").toBool());
    QQuickItem* web = shown("webView", 30000);
    ASSERT_NE(nullptr, web);
    EXPECT_TRUE(web->property("url").toString().contains("failed-update.html")) << web->property("url").toString().toStdString();
    shoot("13-result-failure", "webView");
}

TEST_F(UpdaterWindowTest, ConfirmBackLeavesTheReleaseAndTriggersLoweredAtOnceStillPush)
{
    envelope("/api/rest/v1/release/list",
             "{\"releases\":[{\"id\":7,\"version\":\"1.10\",\"release_date\":\"2026-12-01\",\"description\":\"Notes\"}]}");
    start(kCalvexUnit);
    // Online without an account: the release list still fetches.
    set(layer, "/Account/IsLoggedIn", true);
    click("deviceRow0");
    click("releaseUpdateButton");
    // The controller lowered ConfirmUpdate inside the signal that raised it.
    EXPECT_FALSE(p("/Updates/ConfirmUpdate").toBool());
    ASSERT_NE(nullptr, shown("confirmPage"));
    EXPECT_EQ(0, p("/Updates/CurrentUpdateIndex").toInt());
    click("confirmBackButton");
    ASSERT_NE(nullptr, shown("updatesListPage"));
    EXPECT_TRUE(gone("confirmPage"));
    EXPECT_EQ(-1, p("/Updates/CurrentUpdateIndex").toInt());
    EXPECT_FALSE(p("/Updates/IsInstalling").toBool());

    // Raised and lowered from outside within one turn: the page is pushed once.
    set(layer, "/Updates/CurrentUpdateIndex", 0);
    set(layer, "/Updates/ConfirmUpdate", true);
    ASSERT_NE(nullptr, shown("confirmPage"));
    QObject* stack = find("updateStackView");
    ASSERT_NE(nullptr, stack);
    EXPECT_EQ(2, stack->property("depth").toInt());
}

TEST_F(UpdaterWindowTest, CloseDuringTheDownloadAsksFirstAndYesQuitsLeavingNoArchive)
{
    envelope("/api/rest/v1/release/list",
             "{\"releases\":[{\"id\":7,\"version\":\"1.10\",\"release_date\":\"2026-12-01\",\"description\":\"Notes\"}]}");
    Bytes archive = calvexArchive(kCalvex75, 2000);
    NrTestWebService::Reply r;
    r.body.assign(archive.begin(), archive.end());
    r.contentType = "application/octet-stream";
    r.delayMs = 4000; // the window is closed while the download waits
    ASSERT_TRUE(service().setReply("GET", "/getrelease", r));
    start(kCalvexUnit);
    set(layer, "/Account/IsLoggedIn", true);
    click("deviceRow0");
    click("releaseUpdateButton");
    click("continueButton");
    click("acceptButton");
    ASSERT_NE(nullptr, shown("progressPage"));
    ASSERT_TRUE(p("/Updates/IsInstalling").toBool());
    ASSERT_TRUE(wait("/Updates/IsDownloadingFirmwareImage", true));
    QObject* menu = window->property("menuBar").value<QObject*>();
    ASSERT_NE(nullptr, menu);
    QObject* signOut = menu->property("signOutItem").value<QObject*>();
    ASSERT_NE(nullptr, signOut);
    EXPECT_FALSE(signOut->property("enabled").toBool()) << "signing out during an update";

    // Closing asks first; "No" keeps the update running.
    window->close();
    QObject* dialog = findObject("closeDialog");
    ASSERT_NE(nullptr, dialog);
    ASSERT_TRUE(processEventsUntil([&] { return dialog->property("visible").toBool(); }));
    EXPECT_TRUE(window->isVisible());
    shoot("14-close-dialog", "progressPage");
    shootDialog("14a-close-dialog-window");
    answer("closeDialog", kNo);
    EXPECT_TRUE(processEventsUntil([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(p("/Updates/IsInstalling").toBool());

    // "Yes" while only the download runs: nothing has reached the unit, the
    // download is given up and the window closes at once.
    window->close();
    ASSERT_TRUE(processEventsUntil([&] { return dialog->property("visible").toBool(); }));
    answer("closeDialog", kYes);
    EXPECT_TRUE(processEventsUntil([&] { return !window->isVisible(); }, 2000));
    EXPECT_TRUE(p("/Updates/InstallationCompleted").toBool());
    EXPECT_FALSE(p("/Updates/InstallationSucceeded").toBool());
    EXPECT_FALSE(p("/Updates/IsInstalling").toBool());
    EXPECT_FALSE(p("/Updates/IsDownloadingFirmwareImage").toBool());

    // The program's own shut-down: the controllers go, then the workers end.
    // The download arriving after that leaves nothing in the temporary folder.
    auto* updates = qobject_cast<UpdatesController*>(utility->controlLayer()->updatesController());
    ASSERT_NE(nullptr, updates);
    const QFileInfo file(updates->archiveFileName());
    utility.reset();
    ASSERT_TRUE(WorkerLaunch::waitForAll(30000));
    EXPECT_FALSE(QFileInfo::exists(file.filePath()));
    EXPECT_TRUE(QDir(file.absolutePath()).entryList({file.fileName() + "*"}, QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(UpdaterWindowTest, UnplugDuringTheInstallEndsOnTheFailurePage)
{
    start(R"({"family": "Calvex", "model": "Calvex_75", "location": "1-2", "dropAfterBytes": 60000})");
    goOffline();
    click("deviceRow0");
    set(layer, "/Updates/LocalFilePath", QUrl::fromLocalFile(writeArchive(60000)).toString());
    click("localUpdateButton");
    click("acceptButton");
    ASSERT_TRUE(wait("/Updates/InstallationCompleted", true, 120000));
    EXPECT_FALSE(p("/Updates/InstallationSucceeded").toBool());
    ASSERT_NE(nullptr, shown("resultPage"));
    QQuickItem* status = shown("resultStatusText");
    ASSERT_NE(nullptr, status);
    // The unit's last write may fail before its departure is announced.
    const QString unplugged = "Error while installing firmware update: the device was disconnected.";
    EXPECT_TRUE(processEventsUntil([&] { return status->property("text").toString() == unplugged; }))
        << status->property("text").toString().toStdString();
    shoot("15-unplugged", "resultPage");
    click("resultContinueButton");
    ASSERT_NE(nullptr, shown("startPage"));
}

// One unit of every family of the demo, each through the whole flow from
// the window with the demo's archive: its row (or its component's row) is
// clicked, the archive installs, the result page shows, and the header and the
// list then show the version the unit reports.
TEST_F(UpdaterWindowTest, EveryFamilyOfTheDemoUpdatesAndShowsItsNewVersion)
{
    QFile scenario(NR_DEMO_DIR "/scenario.json");
    ASSERT_TRUE(scenario.open(QIODevice::ReadOnly));
    QByteArray devices = scenario.readAll();
    devices = devices.mid(devices.indexOf('[') + 1);
    devices.truncate(devices.lastIndexOf(']'));
    start(devices.toStdString());
    goOffline();
    // Units are listed in the order they finish identifying: wait for them all.
    auto* updates = qobject_cast<UpdatesController*>(utility->controlLayer()->updatesController());
    ASSERT_NE(nullptr, updates);
    ASSERT_TRUE(processEventsUntil([&] { return updates->isLibraryStarted(); }, 60000));

    // The list row of the unit with this MIDI id (its own or a component's).
    auto rowOf = [&](uint32_t midi) {
        QQuickItem* list = shown("deviceList");
        const int count = list ? list->property("count").toInt() : 0;
        for (int i = 0; i < count; ++i) {
            QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, i), Q_ARG(int, 1));
            QQuickItem* row = shown(QString("deviceRow%1").arg(i));
            Device* d = row ? qobject_cast<Device*>(qvariant_cast<QObject*>(row->property("device"))) : nullptr;
            if (!d)
                continue;
            if (static_cast<uint32_t>(d->midiID()) == midi)
                return i;
            QQmlListProperty<DeviceComponent> parts = d->components();
            for (int c = 0; parts.count && c < parts.count(&parts); ++c)
                if (static_cast<uint32_t>(parts.at(&parts, c)->midiID()) == midi)
                    return i;
        }
        return -1;
    };

    // Component (-1: the unit itself), archive family, MIDI id, version.
    const struct {
        int component;
        const char* family;
        uint32_t midi;
        const char* version;
    } walk[] = {
        {-1, "Calvex", 0x00200001, "1.03.00"},       {-1, "Quarion", 0x00210001, "3.21.0"},
        {-1, "Trevo", 0x00110003, "1.30.0"},         {-1, "QuarionControl", 0x00210003, "1.30.0"},
        {-1, "SkyletRx", 0x00190100, "2.06.0"},      {0, "SkyletT3", 0x00190104, "1.00.0"},
        {1, "SkyletT3Tx", 0x00190103, "1.00.0"},     {-1, "SkyletTX88", 0x00190102, "1.06.0"},
    };
    int n = 0;
    for (const auto& w : walk) {
        SCOPED_TRACE(std::string(w.family) + " " + std::to_string(w.component));
        const int listRow = rowOf(w.midi);
        ASSERT_GE(listRow, 0) << "not listed";
        QString archive = folder.filePath(QString("%1.archive").arg(w.family));
        ASSERT_EQ(0, QProcess::execute(NR_MAKE_DEMO_ARCHIVE, {archive, w.family, QString::number(w.midi), w.version}));

        QQuickItem* list = shown("deviceList");
        ASSERT_NE(nullptr, list);
        ASSERT_TRUE(QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, listRow), Q_ARG(int, 1)));
        QQuickItem* deviceRow = shown(QString("deviceRow%1").arg(listRow));
        ASSERT_NE(nullptr, deviceRow);
        QQuickItem* target = deviceRow;
        if (w.component >= 0) {
            QList<QQuickItem*> found;
            QSet<QObject*> seen;
            findAll(deviceRow, QString("componentRow%1").arg(w.component), found, seen);
            ASSERT_FALSE(found.isEmpty());
            target = found.first();
        }
        ASSERT_TRUE(onScreen(target));
        ASSERT_TRUE(target->isEnabled()) << "the row takes no click";
        press(target->mapToScene(QPointF(target->width() / 2, target->height() / 2)));
        ASSERT_NE(nullptr, shown("updatesListPage"));
        EXPECT_EQ(w.component, p("/Updates/SelectedComponent").toInt());

        set(layer, "/Updates/LocalFilePath", QUrl::fromLocalFile(archive).toString());
        click("localUpdateButton");
        click("acceptButton");
        ASSERT_TRUE(wait("/Updates/InstallationCompleted", true, 120000));
        EXPECT_TRUE(p("/Updates/InstallationSucceeded").toBool()) << p("/Updates/Status").toString().toStdString();
        ASSERT_NE(nullptr, shown("resultPage"));
        shoot(QString("20-family-%1-result").arg(n++), "resultPage");
        // The header follows the unit: once it is back it names the new version.
        QQuickItem* header = find("headerVersion");
        ASSERT_NE(nullptr, header);
        const unsigned released = StringToNrVersionInt(w.version);
        auto headerShows = [&] {
            QString text = header->property("text").toString().section('\n', 0, 0);
            text = text.mid(QString("Firmware Version ").size()).trimmed();
            return StringToNrVersionInt(text.toUtf8().constData()) == released;
        };
        EXPECT_TRUE(processEventsUntil(headerShows, 15000)) << header->property("text").toString().toStdString();

        click("resultContinueButton");
        ASSERT_NE(nullptr, shown("startPage"));
        if (w.component < 0) {
            // The list is built afresh on the way back: the unit's row is looked up again.
            const int backRow = rowOf(w.midi);
            ASSERT_GE(backRow, 0) << "not listed after its update";
            QQuickItem* rows = shown("deviceList");
            ASSERT_NE(nullptr, rows);
            ASSERT_TRUE(QMetaObject::invokeMethod(rows, "positionViewAtIndex", Q_ARG(int, backRow), Q_ARG(int, 1)));
            QQuickItem* row = shown(QString("deviceRow%1").arg(backRow));
            ASSERT_NE(nullptr, row);
            Device* d = qobject_cast<Device*>(qvariant_cast<QObject*>(row->property("device")));
            ASSERT_NE(nullptr, d);
            QString text = d->firmwareVersionString().section('\n', 0, 0).trimmed();
            EXPECT_EQ(released, StringToNrVersionInt(text.toUtf8().constData())) << text.toStdString();
        }
    }
}

TEST_F(UpdaterWindowTest, ColourSchemeAndAboutWindow)
{
    start("");
    QObject* scheme = window->property("colorScheme").value<QObject*>();
    ASSERT_NE(nullptr, scheme);
    QObject* rows = scheme->property("deviceListDelegate").value<QObject*>();
    ASSERT_NE(nullptr, rows);
    EXPECT_EQ("#293d29", rows->property("enabledBorderColor").value<QColor>().name());
    EXPECT_EQ("#292929", rows->property("disabledBorderColor").value<QColor>().name());
    QObject* login = scheme->property("loginDialog").value<QObject*>();
    EXPECT_EQ(QColor(0, 0, 0, 0x80), login->property("backgroundColor").value<QColor>());
    QQuickItem* link = shown("accountLink");
    ASSERT_NE(nullptr, link);
    EXPECT_TRUE(link->property("text").toString().contains("https://" + QString::fromStdString(service().host())
                                                           + "/login.html"));

    auto* about = qobject_cast<QQuickWindow*>(findObject("aboutWindow"));
    ASSERT_NE(nullptr, about);
    EXPECT_FALSE(about->isVisible());
    about->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
    QObject* heading = about->findChild<QObject*>("aboutHeading");
    ASSERT_NE(nullptr, heading);
    EXPECT_TRUE(heading->property("text").toString().startsWith("Norvane Updater"));
    shootDialog("16-about");
    about->hide();
}

// The sign-in box as a person uses it: one click per step, with the text
// typed into the fields, and what could not be remembered said in the window
// (the test's session has no password store on its bus).
TEST_F(UpdaterWindowTest, SignInTakesOneClickPerStepAndSaysThePasswordWasNotKept)
{
    envelope("/api/rest/v1/login", "{\"token\":\"abc123\"}");
    envelope("/api/rest/v1/release/list", releases({}));
    start(kCalvexUnit);
    signInFromTheBox("demo@example.com", "secret");
    ASSERT_TRUE(wait("/Account/IsLoggedIn", true));
    EXPECT_EQ("demo@example.com", p("/Account/Username").toString());
    EXPECT_EQ("secret", p("/Account/Password").toString());
    EXPECT_EQ(1, requestsTo("/api/rest/v1/login"));

    closePasswordNotice("30-password-not-kept");
    ASSERT_NE(nullptr, shown("deviceRow0"));
}

TEST_F(UpdaterWindowTest, TheSignInErrorWrapsInsideTheBoxAndOfflineTakesOneClick)
{
    {
        QSettings settings;
        settings.setValue("WebService/Host", QString("127.0.0.1:%1").arg(NrTestWebService::closedPort()));
    }
    start("");
    signInFromTheBox("demo@example.com", "secret");
    ASSERT_TRUE(processEventsUntil([&] { return !p("/Account/ErrorString").toString().isEmpty(); }, 30000));
    ASSERT_TRUE(processEventsUntil([&] { return !p("/Account/IsLoggingIn").toBool(); }));
    closePasswordNotice();
    EXPECT_TRUE(p("/Account/ErrorString").toString().contains("Couldn't connect"))
        << p("/Account/ErrorString").toString().toStdString();
    QQuickItem* error = shown("loginError");
    QQuickItem* box = shown("loginDialog");
    ASSERT_NE(nullptr, error);
    ASSERT_NE(nullptr, box);
    shoot("31-sign-in-error", "loginError");
    EXPECT_GT(error->property("lineCount").toInt(), 1) << "the line did not wrap";
    const QRectF inBox = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
    for (const char* name : {"loginError", "usernameField", "passwordField", "signInButton", "offlineButton"}) {
        QQuickItem* item = shown(name);
        ASSERT_NE(nullptr, item) << name;
        QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        if (QString(name) == "loginError") // the drawn text, not the item's width
            r = item->mapRectToScene(QRectF((item->width() - item->property("paintedWidth").toReal()) / 2, 0,
                                            item->property("paintedWidth").toReal(),
                                            item->property("paintedHeight").toReal()));
        EXPECT_TRUE(inBox.contains(r)) << name << " leaves the box";
    }

    // Typing, then one click on "Offline Mode".
    click("usernameField");
    key(Qt::Key_End, "");
    type("x");
    click("offlineButton");
    ASSERT_TRUE(wait("/Account/IsLoggedIn", true, 15000));
    EXPECT_TRUE(p("/Account/IsOfflineMode").toBool());
    EXPECT_EQ("demo@example.comx", p("/Account/Username").toString().toStdString());
}

// The result page names the outcome in the program's own words above the
// release's page; a page that cannot be loaded (the local service stopped, as
// in Offline Mode without a network) is hidden, not replaced by the page
// engine's error page.
TEST_F(UpdaterWindowTest, ResultPageSaysTheOutcomeWithOrWithoutItsWebPage)
{
    const struct {
        const char* name;
        const char* unit;
        bool siteAnswers;
        bool succeeded;
    } cases[] = {
        {"17-result-no-service-success", kCalvexUnit, false, true},
        {"18-result-no-service-failure",
         R"({"family": "Calvex", "model": "Calvex_75", "location": "1-2", "checksumFailure": true})", false, false},
        {"19-result-with-page", kCalvexUnit, true, true},
    };
    const int port = service().port();
    // Started again, on its port, whatever the test's end.
    struct Restart {
        int port;
        ~Restart()
        {
            if (!service().running()) {
                EXPECT_TRUE(service().start(port));
                trustServiceCa();
            }
        }
    } restart{port};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        utility.reset();
        if (c.siteAnswers && !service().running()) {
            ASSERT_TRUE(service().start(port));
            trustServiceCa();
            page("/support/fwupdatetutorials/generic/post-update.html", "Update finished");
        } else if (!c.siteAnswers) {
            service().stop();
        }
        start(c.unit);
        goOffline();
        click("deviceRow0");
        ASSERT_NE(nullptr, shown("updatesListPage"));
        set(layer, "/Updates/LocalFilePath", QUrl::fromLocalFile(writeArchive(2000)).toString());
        click("localUpdateButton");
        click("acceptButton");
        ASSERT_TRUE(wait("/Updates/InstallationCompleted", true, 60000));
        ASSERT_EQ(c.succeeded, p("/Updates/InstallationSucceeded").toBool());

        QQuickItem* status = shown("resultStatusText");
        ASSERT_NE(nullptr, status);
        const QString said = p("/Updates/Status").toString();
        EXPECT_EQ(said, status->property("text").toString());
        if (c.succeeded)
            EXPECT_EQ("Firmware update completed.", said);
        else
            EXPECT_FALSE(said.isEmpty() || said == "Firmware update completed.") << said.toStdString();
        QQuickItem* icon = shown("resultIcon");
        ASSERT_NE(nullptr, icon);
        EXPECT_EQ(c.succeeded ? "qrc:/images/icon-success.png" : "qrc:/images/icon-failure.png",
                  icon->property("source").toUrl().toString());
        EXPECT_EQ(QVariant(1), icon->property("status")); // Image.Ready

        QQuickItem* web = find("resultWeb");
        ASSERT_NE(nullptr, web);
        ASSERT_TRUE(processEventsUntil([&] { return web->property("settled").toBool(); }, 30000));
        QQuickItem* view = find("webView");
        ASSERT_NE(nullptr, view);
        if (c.siteAnswers) {
            EXPECT_FALSE(web->property("failed").toBool());
            ASSERT_TRUE(onScreen(view));
            // The outcome stands above the page, not over it.
            QQuickItem* outcome = find("resultOutcome");
            ASSERT_NE(nullptr, outcome);
            EXPECT_LE(outcome->mapToScene(QPointF(0, outcome->height())).y(), view->mapToScene(QPointF(0, 0)).y());
        } else {
            EXPECT_TRUE(web->property("failed").toBool());
            EXPECT_FALSE(view->isVisible()) << "the engine's error page is shown";
            EXPECT_FALSE(onScreen(find("webWaitText"))) << "waits for a page that failed";
        }
        EXPECT_TRUE(onScreen(status));
        shoot(c.name, "resultOutcome");

        click("resultContinueButton");
        ASSERT_NE(nullptr, shown("startPage"));
    }
}

// A window 640 pixels high shows fewer rows than four units or eight
// releases need: scrolled to its end with the wheel, or with the scroll bar
// dragged to its end, each list shows its last row whole.
TEST_F(UpdaterWindowTest, ListsEndShowingTheirLastRowWhole)
{
    envelope("/api/rest/v1/release/list",
             releases({{"1", "1.01"}, {"2", "1.02"}, {"3", "1.03"}, {"4", "1.04"}, {"5", "1.05"}, {"6", "1.06"},
                       {"7", "1.07"}, {"8", "1.08"}}));
    start(R"({"family": "Calvex", "model": "Calvex_75", "location": "1-2"},
             {"family": "Calvex", "model": "Calvex_75", "location": "1-3"},
             {"family": "Calvex", "model": "Calvex_RM90", "location": "1-4"},
             {"family": "Calvex", "model": "Calvex_RM90", "location": "1-5"})");
    ASSERT_EQ(640, window->height());
    set(layer, "/Account/IsLoggedIn", true);

    const struct {
        const char* list;
        const char* scrollView;
        int rows;
        const char* picture;
    } lists[] = {
        {"deviceList", "deviceScrollView", 4, "21-device-list-end"},
        {"releaseList", "releaseScrollView", 8, "22-release-list-end"},
    };
    for (const auto& l : lists) {
        SCOPED_TRACE(l.list);
        if (l.rows == 8) {
            click("deviceRow0");
            ASSERT_NE(nullptr, shown("releaseRow0"));
        }
        QQuickItem* list = shown(l.list);
        ASSERT_NE(nullptr, list);
        ASSERT_TRUE(processEventsUntil([&] { return list->property("count").toInt() == l.rows; }, 30000));
        QQuickItem* viewport = list->parentItem();
        ASSERT_NE(nullptr, viewport);
        ASSERT_TRUE(viewport->clip());
        ASSERT_GT(list->property("contentHeight").toReal(), viewport->height()) << "nothing to scroll";
        const QString last = QString(l.rows == 4 ? "deviceRow%1" : "releaseRow%1").arg(l.rows - 1);

        auto settledAt = [&] {
            processEventsUntil([&] { return !list->property("moving").toBool(); }, 5000);
            return list->property("contentY").toReal();
        };
        auto lastRowWhole = [&] {
            QQuickItem* row = shown(last);
            if (!row)
                return ::testing::AssertionFailure() << "no last row";
            const QRectF r = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
            const QRectF v = viewport->mapRectToScene(QRectF(0, 0, viewport->width(), viewport->height()));
            if (r.top() >= v.top() - 0.5 && r.bottom() <= v.bottom() + 0.5)
                return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "the last row spans " << r.top() << ".." << r.bottom()
                                                 << ", the view " << v.top() << ".." << v.bottom();
        };

        // The wheel, a notch at a time, until the list moves no further.
        const QPointF over = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
        qreal before = -1;
        for (int notch = 0; notch < 100 && settledAt() != before; ++notch) {
            before = list->property("contentY").toReal();
            QWheelEvent e(over, window->mapToGlobal(over.toPoint()), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
            QGuiApplication::sendEvent(window, &e);
            QTest::qWait(20);
        }
        EXPECT_TRUE(lastRowWhole()) << "by the wheel";
        shoot(l.picture, last);

        // Back to the top, then the scroll bar's handle (at the bar's top) dragged past its end.
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        settledAt();
        QQuickItem* scrollView = find(l.scrollView);
        ASSERT_NE(nullptr, scrollView);
        auto* bar = scrollView->property("__verticalScrollBar").value<QQuickItem*>();
        ASSERT_TRUE(onScreen(bar));
        const QPointF from = bar->mapToScene(QPointF(bar->width() / 2, 4));
        const QPointF to = bar->mapToScene(QPointF(bar->width() / 2, bar->height() + 100));
        auto send = [&](QEvent::Type type, const QPointF& at, Qt::MouseButtons buttons) {
            QMouseEvent e(type, at, window->mapToGlobal(at.toPoint()), Qt::LeftButton, buttons, Qt::NoModifier);
            QGuiApplication::sendEvent(window, &e);
            QTest::qWait(20);
        };
        send(QEvent::MouseButtonPress, from, Qt::LeftButton);
        for (int step = 1; step <= 10; ++step)
            send(QEvent::MouseMove, from + (to - from) * step / 10, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, to, Qt::NoButton);
        settledAt();
        EXPECT_GT(list->property("contentY").toReal(), 0) << "the drag moved nothing";
        EXPECT_TRUE(lastRowWhole()) << "by the scroll bar";
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        settledAt();
    }
}

// ---- the GUI thread while an update starts, and closing during an update

// The longest gap between the ticks of a 10 ms timer on the GUI thread.
class StallMeter : public QObject {
public:
    StallMeter()
    {
        fTimer.setInterval(10);
        fTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&fTimer, &QTimer::timeout, this, [this] { fLongest = std::max(fLongest, fSince.restart()); });
        fSince.start();
        fTimer.start();
    }
    qint64 longestMs() const { return std::max(fLongest, fSince.elapsed()); }

private:
    QTimer fTimer;
    QElapsedTimer fSince;
    qint64 fLongest = 0;
};

// A floor unit switches into update mode with seconds of waits: the window
// goes on answering meanwhile, and the update still runs to its end.
TEST_F(UpdaterWindowTest, QuarionStartLeavesTheWindowAnswering)
{
    start(R"({"family": "Quarion", "model": "floor", "location": "1-4", "firmwareVersion": "0x03200161"})");
    goOffline();
    click("deviceRow0");
    ASSERT_NE(nullptr, shown("updatesListPage"));
    QString archive = folder.filePath("quarion.archive");
    ASSERT_EQ(0, QProcess::execute(NR_MAKE_DEMO_ARCHIVE, {archive, "Quarion", QString::number(0x00210001), "3.21.0"}));
    set(layer, "/Updates/LocalFilePath", QUrl::fromLocalFile(archive).toString());
    click("localUpdateButton");
    ASSERT_NE(nullptr, shown("eulaPage"));

    // Measured from the click until the unit's first report of its update:
    // the start is over then (the result page that may follow is not its part).
    auto* listener = utility->controlLayer()->updatesController()->findChild<DevLibListener*>();
    ASSERT_NE(nullptr, listener);
    StallMeter meter;
    qint64 stall = -1;
    auto firstReport = [&] {
        if (stall < 0)
            stall = meter.longestMs();
    };
    QObject::connect(listener, &DevLibListener::deviceUpdateStatus, &meter, firstReport, Qt::QueuedConnection);
    QObject::connect(listener, &DevLibListener::deviceUpdateFinished, &meter, firstReport, Qt::QueuedConnection);
    QObject::connect(listener, &DevLibListener::deviceUpdateFailed, &meter, firstReport, Qt::QueuedConnection);
    click("acceptButton");
    ASSERT_TRUE(processEventsUntil([&] { return stall >= 0; }, 60000));
    std::cout << "[ stall    ] longest GUI-thread stall while the floor unit's update starts: " << stall << " ms\n";
    RecordProperty("longest_stall_ms", int(stall));
    EXPECT_LE(stall, 100);
    ASSERT_TRUE(wait("/Updates/InstallationCompleted", true, 120000));
    EXPECT_TRUE(p("/Updates/InstallationSucceeded").toBool()) << p("/Updates/Status").toString().toStdString();
}

// Closing while the unit is being written: the update cannot be stopped, so
// after "Yes" the window stays, says it closes once the update has ended,
// and closes then; the update runs to its end.
TEST_F(UpdaterWindowTest, CloseWhileTheUnitIsWrittenClosesOnceTheUpdateHasEnded)
{
    // The transmitter's update writes for seconds.
    start(R"({"family": "SkyletTX88", "location": "1-9", "cpldVersion": [0, 9, 0, 0]})");
    goOffline();
    click("deviceRow0");
    QString archive = folder.filePath("tx88.archive");
    ASSERT_EQ(0, QProcess::execute(NR_MAKE_DEMO_ARCHIVE, {archive, "SkyletTX88", QString::number(0x00190102), "1.06.0"}));
    set(layer, "/Updates/LocalFilePath", QUrl::fromLocalFile(archive).toString());
    click("localUpdateButton");
    click("acceptButton");
    ASSERT_TRUE(processEventsUntil([&] { return p("/Updates/Progress").toDouble() > 0.0; }, 60000));
    ASSERT_FALSE(p("/Updates/InstallationCompleted").toBool()) << "the update ended before the window was closed";

    window->close();
    QObject* dialog = findObject("closeDialog");
    ASSERT_NE(nullptr, dialog);
    ASSERT_TRUE(processEventsUntil([&] { return dialog->property("visible").toBool(); }));
    answer("closeDialog", kYes);
    ASSERT_TRUE(processEventsUntil([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_TRUE(window->isVisible());
    QQuickItem* notice = shown("closeWhenUpdatedText");
    ASSERT_NE(nullptr, notice);
    EXPECT_TRUE(notice->property("text").toString().contains("closes once this firmware update has ended"));
    EXPECT_TRUE(p("/Updates/IsInstalling").toBool());
    EXPECT_FALSE(p("/Updates/InstallationCompleted").toBool()) << "the update was cut off";
    shoot("17-closing-after-the-update", "closeWhenUpdatedText");

    // Closing again only keeps the notice: no second question.
    window->close();
    QTest::qWait(100);
    EXPECT_FALSE(dialog->property("visible").toBool());
    EXPECT_TRUE(window->isVisible());

    ASSERT_TRUE(processEventsUntil([&] { return !window->isVisible(); }, 120000)) << "the window stayed";
    EXPECT_TRUE(p("/Updates/InstallationCompleted").toBool());
    EXPECT_TRUE(p("/Updates/InstallationSucceeded").toBool()) << p("/Updates/Status").toString().toStdString();
}


// "Offline Mode" clicked while a sign-in is still on its way: the refusal
// that comes later leaves the user on the device list.
TEST_F(UpdaterWindowTest, OfflineModeDuringASignInKeepsTheDeviceList)
{
    ASSERT_TRUE(service().setRoutes(
        R"([{"path":"/api/rest/v1/login","delay_ms":3000,"json":)"
        R"({"result":{"status":"FAIL","code":"401","string":"Wrong user name or password"}}}])"));
    start(kCalvexUnit);
    click("rememberMeCheckBox");
    EXPECT_FALSE(p("/Account/RememberMe").toBool());
    signInFromTheBox("demo@example.com", "secret");
    ASSERT_TRUE(wait("/Account/IsLoggingIn", true));
    click("offlineButton");
    ASSERT_NE(nullptr, shown("deviceRow0"));

    // The refusal arrives and changes nothing.
    ASSERT_TRUE(WorkerLaunch::waitForAll(30000));
    EXPECT_EQ(1, requestsTo("/api/rest/v1/login"));
    QTest::qWait(100);
    EXPECT_TRUE(p("/Account/IsLoggedIn").toBool());
    EXPECT_TRUE(p("/Account/IsOfflineMode").toBool());
    EXPECT_EQ("", p("/Account/ErrorString").toString());
    ASSERT_NE(nullptr, shown("deviceRow0"));
}

} // namespace

#include "UpdaterWindowTest.moc"

int main(int argc, char** argv)
{
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    // A home of its own, for the page engine's certificate database.
    char home[] = "/tmp/norvane-window-home.XXXXXX";
    if (!mkdtemp(home))
        return 1;
    setenv("HOME", home, 1);
    QCoreApplication::setOrganizationName("Norvane");
    QCoreApplication::setApplicationName("Norvane Updater");
    QtWebEngine::initialize();
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    QDir(home).removeRecursively();
    return result;
}
