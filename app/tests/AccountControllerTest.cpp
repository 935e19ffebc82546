/*
 * Drives the control layer through its property paths, as the window would, against a simulated
 * device bus, a test web service and an in-memory credential store. A test prepares the settings,
 * the store and the service's replies first, then calls start(), sets properties and runs the
 * event loop until the outcome shows, because web calls and store answers arrive through that
 * loop. Calling stop() and start() again over the same store and settings file plays a second run
 * of the program. The settings file tests reuse the fixture and put real file system faults under
 * QSettings, and the last group covers the version check and the status text.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>

#include <memory>

#include <unistd.h>

#include "AccountController.h"
#include "ApplicationController.h"
#include "CredentialStore.h"
#include "KvWeb.h"
#include "NormalizationAlgorithm.h"
#include "NrDeviceLib.h"
#include "QStringProperty.h"
#include "UpdateUtility.h"
#include "WebWorkers.h"
#include "support/AppTestSupport.h"
#include "support/QtTestApp.h"

using namespace apptest;

namespace {

// Has to equal the service name the controller files its passwords under, or the lookups below
// would miss what it wrote.
const char* kService = "Norvane Updater";

// The layer is not built in SetUp: the controller reads the settings and the store when it is
// created, so each test sets those up before it calls start().
class AccountControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetSettings();
        store = std::make_shared<MemoryCredentialStore>();
    }
    // Tests may have called stop() already; resetting an empty pointer a second time does nothing.
    void TearDown() override { stop(); }

    // Hands the current store to a new layer, so entries outlive a stop() and the next start()
    // finds them as a later run would.
    void start()
    {
        NrDeviceLib::CreateDeviceLibOnBackend(&bus);
        layer = std::make_unique<UpdateUtilityControlLayer>(&factory, nullptr, store);
    }
    void stop() { layer.reset(); }

    QVariant p(const char* path) { return get(layer.get(), path); }
    // A user remembered by an earlier run.
    void remembered(const char* user, const char* password)
    {
        // Fills the entry map directly, so it works even for a store set to unreachable. The name
        // goes to the settings and the password to the store, the same split the controller uses.
        store->entries.insert({kService, user}, password);
        QSettings settings;
        settings.setValue("Account/Username", user);
    }
    void put(const char* path, const QVariant& v) { set(layer.get(), path, v); }

    // The name and password typed, then the sign-in button pressed and released.
    void pressSignIn(const char* user, const char* password)
    {
        // The fields are set before the button because the sign-in takes the name and password
        // they hold at that moment. The release (true, then false) is what starts it; the press
        // alone sends nothing.
        put("/Account/Username", user);
        put("/Account/Password", password);
        put("/Account/Login", true);
        put("/Account/Login", false);
    }
    void signIn(const char* user, const char* password)
    {
        pressSignIn(user, password);
        // IsLoggingIn is also false before a sign-in has begun, so the request count is needed to
        // tell "finished" from "not started yet".
        ASSERT_TRUE(processEventsUntil([&] { return !p("/Account/IsLoggingIn").toBool() && loginRequests() > 0; }));
        ASSERT_TRUE(processEventsUntil([&] { return !p("/Account/IsLoggingIn").toBool(); }));
    }
    int loginRequests() { return requestsTo("/api/rest/v1/login"); }
    // Runs the version check again; query: what its call sent.
    void nextCheckQuery(std::string& query)
    {
        // Earlier traffic is dropped so that back() below is the request of this check. The result
        // goes out by reference because the ASSERT macros need a void function; callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE to stop on a failure in here.
        service().clearRequests();
        put("/Application/Fetch", true);
        ASSERT_TRUE(processEventsUntil([&] { return !service().requests().empty(); }));
        ASSERT_TRUE(processEventsUntil([&] { return !p("/Application/IsFetching").toBool(); }));
        query = service().requests().back().query;
    }
    void tokenReply(const std::string& token)
    {
        envelope("/api/rest/v1/login", "{\"token\":\"" + token + "\"}");
    }

    // Declared before the layer, and so destroyed after it: members go in reverse order, and the
    // device library works on this bus by pointer.
    SimBus bus;
    NormalizationAlgorithmFactory factory;
    std::shared_ptr<MemoryCredentialStore> store;
    std::unique_ptr<UpdateUtilityControlLayer> layer;
};

TEST_F(AccountControllerTest, SignInRemembersTheUserAndStartsTheVersionCheck)
{
    tokenReply("tok-123");
    envelope("/api/rest/v1/release/list", releases({}));
    start();
    // The spy can be attached only after start(), which creates the application controller, and
    // must be in place before the sign-in that triggers the signal.
    QSignalSpy fetches(layer->application(), &ApplicationController::fetch);
    signIn("anna", "s3cret");
    EXPECT_TRUE(p("/Account/IsLoggedIn").toBool());
    EXPECT_FALSE(p("/Account/IsOfflineMode").toBool());
    EXPECT_EQ("", p("/Account/ErrorString").toString());
    EXPECT_EQ(1, fetches.count());
    EXPECT_EQ(1, loginRequests());

    QSettings settings;
    EXPECT_EQ("anna", settings.value("Account/Username").toString());
    EXPECT_FALSE(settings.contains("Account/Password"));
    // The password is looked up in the store, while the settings hold nothing but the name.
    EXPECT_EQ("s3cret", store->password(kService, "anna"));
    // The form body carried the credentials, nothing went into the file in clear.
    QFile ini(settings.fileName());
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    EXPECT_FALSE(ini.readAll().contains("s3cret"));
}

TEST_F(AccountControllerTest, PressingAloneStartsNothing)
{
    tokenReply("t");
    start();
    put("/Account/Login", true);
    // A condition that is never true makes this a plain 200 ms run of the event loop, time in
    // which an unwanted request would show up. The same idiom is used below wherever something
    // must not happen.
    processEventsUntil([] { return false; }, 200);
    EXPECT_EQ(0, loginRequests());
    EXPECT_FALSE(p("/Account/IsLoggingIn").toBool());
}

TEST_F(AccountControllerTest, WithoutRememberMeNothingIsKept)
{
    remembered("old", "oldpass");
    tokenReply("t");
    start();
    EXPECT_EQ("old", p("/Account/Username").toString());
    // The name is there right after start(), but the password comes as an answer from the store.
    // Waiting for it makes sure the old user was really loaded before remembering is switched off.
    ASSERT_TRUE(processEventsUntil([&] { return p("/Account/Password").toString() == "oldpass"; }));
    put("/Account/RememberMe", false);
    signIn("bob", "pw");
    QSettings settings;
    // The key stays with an empty value instead of being removed. The empty store shows both
    // halves: "old" was deleted and "bob" was not written.
    EXPECT_TRUE(settings.contains("Account/Username"));
    EXPECT_EQ("", settings.value("Account/Username").toString());
    EXPECT_TRUE(store->entries.isEmpty());
}

TEST_F(AccountControllerTest, RememberingAnotherUserForgetsThePreviousOne)
{
    remembered("old", "oldpass");
    tokenReply("t");
    start();
    signIn("new", "newpass");
    EXPECT_EQ("newpass", store->password(kService, "new"));
    // Signing in as "new" removes the entry of "old" as well as adding its own, so passwords of
    // former users do not pile up in the store.
    EXPECT_EQ("", store->password(kService, "old"));
}

TEST_F(AccountControllerTest, ClearPasswordInTheSettingsMovesToTheStore)
{
    {
        // The inner scope ends the QSettings object before start(), and its destructor writes the
        // pending values to the file.
        QSettings settings;
        settings.setValue("Account/Username", "carla");
        settings.setValue("Account/Password", "inclear");
    }
    start();
    // Checked without waiting: a password found in the settings is taken over while the controller
    // starts, unlike one that has to be read from the store.
    EXPECT_EQ("inclear", p("/Account/Password").toString());
    EXPECT_EQ("inclear", store->password(kService, "carla"));
    QSettings settings;
    EXPECT_FALSE(settings.contains("Account/Password"));
}

TEST_F(AccountControllerTest, UnreachableStoreOnlyCostsTheRemembering)
{
    store->reachable = false;
    tokenReply("t");
    start();
    {
        // Captures the log for this scope only; the store's failure is reported there while the
        // sign-in itself succeeds.
        MessageCapture log;
        signIn("dora", "pw");
        EXPECT_TRUE(p("/Account/IsLoggedIn").toBool());
        ASSERT_TRUE(processEventsUntil([&] { return log.messages().join("\n").contains("Credential store"); }));
        EXPECT_FALSE(log.messages().join("\n").contains("pw)")) << log.messages().join("\n").toStdString();
    }
    stop();
    store->reachable = true;
    start();
    // Second run with the store back: the name had gone to the settings, but the password was
    // never stored, so that field stays empty even after the store had 100 ms to answer.
    EXPECT_EQ("dora", p("/Account/Username").toString());
    processEventsUntil([] { return false; }, 100);
    EXPECT_EQ("", p("/Account/Password").toString());
}

// A store that takes its time (a keyring prompt) or never answers: the
// sign-in goes on at once and the window's event loop keeps running.
TEST_F(AccountControllerTest, SignInNeverWaitsForTheStore)
{
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent store" : "late store");
        resetSettings();
        // Each round needs a store of its own, as the entries and the hold and silent switches
        // would otherwise carry over from the round before.
        store = std::make_shared<MemoryCredentialStore>();
        remembered("old", "oldpass");
        // A held store keeps its answers until release(); a silent one gives none at all, so the
        // checks on stored passwords further down apply to the held one alone.
        store->hold = !silent;
        store->silent = silent;
        tokenReply("t");
        start();
        // The remembered name is there at once, the password when the store answers.
        EXPECT_EQ("old", p("/Account/Username").toString());
        EXPECT_EQ("", p("/Account/Password").toString());

        // The timer shares the event loop with the sign-in. If the controller blocked this thread
        // on the store, the ticks would stop along with the window.
        int ticks = 0;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start(10);
        signIn("anna", "s3cret");
        EXPECT_TRUE(p("/Account/IsLoggedIn").toBool());
        EXPECT_GT(ticks, 0);
        // The user name is remembered at once; the password once the store says so.
        EXPECT_EQ("anna", QSettings().value("Account/Username").toString());
        if (!silent) {
            EXPECT_EQ(3, store->heldAnswers()); // read at start, write, removal of "old"
            // The answers come back through the event loop, so it has to run for a while before
            // their effects can be checked.
            store->release();
            processEventsUntil([] { return false; }, 100);
            EXPECT_EQ("s3cret", store->password(kService, "anna"));
            EXPECT_EQ("", store->password(kService, "old"));
            // The late answer of the start-up read does not overwrite what was typed.
            EXPECT_EQ("s3cret", p("/Account/Password").toString());
        }
        stop();
    }
}

TEST_F(AccountControllerTest, ALateReadKeepsWhatTheUserTyped)
{
    remembered("old", "oldpass");
    store->hold = true;
    start();
    // Typed while the start-up read is still held back; the late "oldpass" must not replace it.
    put("/Account/Password", "typed");
    store->release();
    processEventsUntil([] { return false; }, 100);
    EXPECT_EQ("typed", p("/Account/Password").toString());

    // Another name typed over the remembered one: its password does not come in.
    stop();
    // Nobody signed in during the first part, so the store still has "oldpass" for "old" and this
    // run asks for it again.
    start();
    put("/Account/Username", "someone");
    store->release();
    processEventsUntil([] { return false; }, 100);
    // An empty field is the right outcome: filling in "oldpass" would pair the password of "old"
    // with the name "someone".
    EXPECT_EQ("", p("/Account/Password").toString());
}

TEST_F(AccountControllerTest, AnswersAfterTheControllerIsGoneGoNowhere)
{
    remembered("old", "oldpass");
    store->hold = true;
    tokenReply("t");
    start();
    signIn("anna", "s3cret");
    stop();
    // Without answers still pending at this point the rest of the test would prove nothing.
    ASSERT_GT(store->heldAnswers(), 0);
    // No check follows. The test passes when delivering the answers to a destroyed controller has
    // no effect; a callback still using it would typically crash here.
    store->release();
    processEventsUntil([] { return false; }, 100);
}

TEST_F(AccountControllerTest, FailedSignInsShowTheError)
{
    struct Case {
        const char* what;
        bool serviceDown;
        // The body the service answers with; null for the case where no service is there to
        // answer.
        const char* failure;
    } cases[] = {
        {"bad credentials", false, R"({"result":{"status":"FAIL","code":"401","string":"Wrong user name or password"}})"},
        {"service down", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetSettings();
        if (c.serviceDown) {
            QSettings settings;
            // Points the client at a port nobody listens on, so the connection itself fails and no
            // reply is involved. Set before start(), like the other settings.
            settings.setValue("WebService/Host", QString("127.0.0.1:%1").arg(NrTestWebService::closedPort()));
        } else {
            NrTestWebService::Reply r;
            r.json = c.failure;
            ASSERT_TRUE(service().setReply("*", "/api/rest/v1/login", r));
        }
        start();
        // Uses pressSignIn() because signIn() waits for a request to reach the service, which
        // cannot happen when the service is down.
        pressSignIn("eve", "pw");
        ASSERT_TRUE(processEventsUntil([&] { return !p("/Account/ErrorString").toString().isEmpty(); }, 30000));
        ASSERT_TRUE(processEventsUntil([&] { return p("/Account/IsOfflineMode").toBool(); }, 30000));
        EXPECT_FALSE(p("/Account/IsLoggedIn").toBool());
        EXPECT_FALSE(p("/Account/IsLoggingIn").toBool());
        // Only the service's own refusal has a fixed text. For a failed connection the wording is
        // left open and the test is content with a non-empty error.
        if (!c.serviceDown) {
            EXPECT_EQ("Wrong user name or password", p("/Account/ErrorString").toString());
        }
        stop();
    }
}

TEST_F(AccountControllerTest, SignOutResetsTheFlowAndForgetsTheToken)
{
    tokenReply("tok-xyz");
    envelope("/api/rest/v1/release/list", releases({}));
    start();
    put("/Account/RememberMe", false);
    signIn("fred", "pw");
    ASSERT_TRUE(p("/Account/IsLoggedIn").toBool());
    // The version check the sign-in started goes out with the token; let it end.
    ASSERT_TRUE(processEventsUntil(
        [&] { return requestsTo("/api/rest/v1/release/list") == 1 && !p("/Application/IsFetching").toBool(); }));
    // Values away from the default, so that the return to -1 after signing out is visible. They
    // are plain numbers here; no device or release needs to stand behind them.
    put("/Updates/SelectedDevice", 3);
    put("/Updates/CurrentUpdateIndex", 2);

    put("/Account/SignOut", true);
    // SignOut behaves like a button that springs back: setting it runs the whole reset at once,
    // and it already reads false when put() returns.
    EXPECT_FALSE(p("/Account/SignOut").toBool());
    EXPECT_FALSE(p("/Account/IsLoggedIn").toBool());
    EXPECT_EQ(-1, p("/Updates/SelectedDevice").toInt());
    EXPECT_EQ(-1, p("/Updates/CurrentUpdateIndex").toInt());
    EXPECT_EQ("", p("/Updates/FetchError").toString());
    EXPECT_FALSE(p("/Updates/IsDeviceSelected").toBool());
    // Not remembered: the typed name does not come back.
    EXPECT_EQ("", p("/Account/Username").toString());

    // The next call goes out with the application's key, not the old token.
    std::string query;
    // Shows that the client itself forgot the token, which the account properties alone could not
    // tell: the next call carries the apikey parameter and no "tok-xyz".
    ASSERT_NO_FATAL_FAILURE(nextCheckQuery(query));
    EXPECT_EQ(std::string::npos, query.find("tok-xyz")) << query;
    EXPECT_NE(std::string::npos, query.find("apikey=")) << query;
}

TEST_F(AccountControllerTest, SignOutShowsTheRememberedUserAgain)
{
    tokenReply("t");
    start();
    signIn("gina", "pw1");
    // Overwrites both fields after the sign-in. Signing out then brings back "gina" from the
    // settings at once and "pw1" from the store a little later.
    put("/Account/Username", "typed-later");
    put("/Account/Password", "");
    put("/Account/SignOut", true);
    EXPECT_EQ("gina", p("/Account/Username").toString());
    ASSERT_TRUE(processEventsUntil([&] { return p("/Account/Password").toString() == "pw1"; }));
}

TEST_F(AccountControllerTest, OfflineModeSendsNothing)
{
    start();
    put("/Account/IsOfflineMode", true);
    put("/Account/IsLoggedIn", true);
    processEventsUntil([] { return false; }, 100);
    // Covers the version check too: after a real sign-in IsLoggedIn turning true goes with a
    // fetch, but with offline mode already set it must not.
    EXPECT_TRUE(service().requests().empty());
}

// Two sign-ins in a row, the first one's reply held back by the service:
// only the second attempt's outcome counts, the client's token included.
TEST_F(AccountControllerTest, OnlyTheNewestOfTwoSignInsCounts)
{
    const std::string ok = R"({"result":{"status":"OK","code":0,"string":"","data":{"token":"TOKEN"}}})";
    const std::string refused = R"({"result":{"status":"FAIL","code":"401","string":"Wrong user name or password"}})";
    // Works on a copy of the reply and swaps the five letters of the placeholder. The search is
    // case-sensitive, so the lower-case key "token" is left alone.
    auto withToken = [&](const std::string& token) {
        std::string reply = ok;
        return reply.replace(reply.find("TOKEN"), 5, token);
    };
    struct Case {
        const char* what;
        std::string first;  // held back
        std::string second; // answered at once
        // The outcome of the second attempt, since that one decides; every expectation below
        // follows from it.
        bool signedIn;
    } cases[] = {
        {"the second is refused", withToken("tok-first"), refused, false},
        {"both succeed", withToken("tok-first"), withToken("tok-second"), true},
        {"the first is refused", refused, withToken("tok-second"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetSettings();
        // The routes tell the two calls apart by user name. The first waits 1500 ms and the second
        // none, so the replies arrive in the opposite order to the requests.
        ASSERT_TRUE(service().setRoutes(
            R"([{"path":"/api/rest/v1/login","match":"user=first","delay_ms":1500,"json":)" + c.first + "},"
            + R"({"path":"/api/rest/v1/login","match":"user=second","json":)" + c.second + "}]"));
        envelope("/api/rest/v1/release/list", releases({}));
        start();
        QSignalSpy fetches(layer->application(), &ApplicationController::fetch);
        pressSignIn("first", "pw1");
        // The first request must have reached the service before the second is pressed, or the
        // order of the two would be open.
        ASSERT_TRUE(processEventsUntil([&] { return loginRequests() == 1; }));
        pressSignIn("second", "pw2");
        // Both calls have answered once every sign-in thread is gone.
        ASSERT_TRUE(processEventsUntil([&] { return loginRequests() == 2; }, 30000));
        ASSERT_TRUE(WorkerLaunch::waitForAll(30000));
        ASSERT_TRUE(processEventsUntil([&] { return !p("/Account/IsLoggingIn").toBool(); }));
        processEventsUntil([] { return false; }, 50);

        // With the second refused: not logged in, offline, the error shown, no version check. In
        // the other two cases: logged in, online, no error, one version check. A late refusal of
        // the first must therefore leave no error text, and a late success must not add a second
        // fetch.
        EXPECT_EQ(c.signedIn, p("/Account/IsLoggedIn").toBool());
        EXPECT_EQ(!c.signedIn, p("/Account/IsOfflineMode").toBool());
        EXPECT_EQ(c.signedIn ? "" : "Wrong user name or password", p("/Account/ErrorString").toString());
        EXPECT_EQ(c.signedIn ? 1 : 0, fetches.count());

        // Later calls go out as the second user or as nobody, never as the first.
        ASSERT_TRUE(processEventsUntil([&] { return !p("/Application/IsFetching").toBool(); }));
        std::string query;
        ASSERT_NO_FATAL_FAILURE(nextCheckQuery(query));
        EXPECT_EQ(std::string::npos, query.find("tok-first")) << query;
        EXPECT_EQ(c.signedIn, query.find("tok-second") != std::string::npos) << query;
        stop();
    }
}

TEST_F(AccountControllerTest, ASignOutDropsTheSignInStillRunning)
{
    // The last argument holds the reply back for 1500 ms, long enough to sign out while the call
    // is under way.
    envelope("/api/rest/v1/login", "{\"token\":\"tok-late\"}", 1500);
    envelope("/api/rest/v1/release/list", releases({}));
    start();
    QSignalSpy fetches(layer->application(), &ApplicationController::fetch);
    pressSignIn("ivan", "pw");
    ASSERT_TRUE(processEventsUntil([&] { return p("/Account/IsLoggingIn").toBool(); }));
    put("/Account/SignOut", true);
    // Signing out ends the state at once, without waiting for the running call to come back.
    EXPECT_FALSE(p("/Account/IsLoggingIn").toBool());
    // The call cannot be recalled, so the test waits until its thread has ended and its queued
    // result was delivered. Checking earlier would miss a late reply that signs the user in.
    ASSERT_TRUE(WorkerLaunch::waitForAll(30000));
    processEventsUntil([] { return false; }, 50);
    EXPECT_FALSE(p("/Account/IsLoggedIn").toBool());
    EXPECT_FALSE(p("/Account/IsLoggingIn").toBool());
    EXPECT_EQ(0, fetches.count());

    std::string query;
    ASSERT_NO_FATAL_FAILURE(nextCheckQuery(query));
    EXPECT_EQ(std::string::npos, query.find("tok-late"));
}

// Offline Mode clicked while a sign-in is still on its way: the user stays
// offline whatever that sign-in answers later, and its token is never used.
TEST_F(AccountControllerTest, OfflineModeDropsTheSignInStillRunning)
{
    const struct {
        const char* what;
        std::string reply;
    } cases[] = {
        {"refused", R"({"result":{"status":"FAIL","code":"401","string":"Wrong user name or password"}})"},
        {"signed in", R"({"result":{"status":"OK","code":0,"string":"","data":{"token":"tok-late"}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        resetSettings();
        ASSERT_TRUE(service().setRoutes(R"([{"path":"/api/rest/v1/login","delay_ms":1500,"json":)" + c.reply + "}]"));
        envelope("/api/rest/v1/release/list", releases({}));
        start();
        QSignalSpy fetches(layer->application(), &ApplicationController::fetch);
        pressSignIn("ivan", "pw");
        // Offline mode is chosen once the service has the request, so a reply with or without a
        // token is certain to come later.
        ASSERT_TRUE(processEventsUntil([&] { return loginRequests() == 1; }));
        // What the Offline Mode button sets.
        put("/Account/IsOfflineMode", true);
        put("/Account/IsLoggedIn", true);
        EXPECT_FALSE(p("/Account/IsLoggingIn").toBool());
        ASSERT_TRUE(WorkerLaunch::waitForAll(30000));
        processEventsUntil([] { return false; }, 50);

        // These hold for both replies: a late refusal must not show its error, and a late success
        // must not end offline mode or start a version check.
        EXPECT_TRUE(p("/Account/IsLoggedIn").toBool());
        EXPECT_TRUE(p("/Account/IsOfflineMode").toBool());
        EXPECT_FALSE(p("/Account/IsLoggingIn").toBool());
        EXPECT_EQ("", p("/Account/ErrorString").toString());
        EXPECT_EQ(0, fetches.count());

        std::string query;
        ASSERT_NO_FATAL_FAILURE(nextCheckQuery(query));
        EXPECT_EQ(std::string::npos, query.find("tok-late"));
        stop();
    }
}

// Every non-empty text the notice takes, as the window would show it.
struct NoticeRecorder {
    // A notice can be raised while the controller starts, before a recorder can be attached, so
    // the text already present is taken first and later changes after it.
    explicit NoticeRecorder(ControlLayer* layer)
        : property(qobject_cast<QStringProperty*>(layer->getProperty("/Account/Notice")))
    {
        if (property && !property->string().isEmpty())
            shown << property->string();
        if (property)
            QObject::connect(property, &QStringProperty::stringChanged, [this] {
                if (!property->string().isEmpty())
                    shown << property->string();
            });
    }
    // Closes the dialog, as its OK button does.
    void close() { property->setString(""); }
    QStringProperty* property;
    // Empty texts are skipped, so closing the dialog adds nothing and the size tells how often the
    // user was told.
    QStringList shown;
};

// A store that cannot keep or forget the password is told once a run, and
// the sign-in goes on.
TEST_F(AccountControllerTest, AFailingStoreIsToldOnceAndTheSignInGoesOn)
{
    struct Case {
        const char* what;
        // Decides which store operation fails: with true the new password cannot be written, with
        // false the remembered one cannot be removed.
        bool rememberMe;
        const char* says;
    } cases[] = {
        {"the password is not kept", true, "could not be saved"},
        {"the remembered password is not removed", false, "could not be removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetSettings();
        store = std::make_shared<MemoryCredentialStore>();
        remembered("old", "oldpass");
        // Switched off after remembered(), before start(), so every request the controller makes
        // of the store fails, the start-up read included.
        store->reachable = false;
        tokenReply("t");
        start();
        ASSERT_NE(nullptr, layer->getProperty("/Account/Notice"));
        NoticeRecorder notice(layer.get());
        put("/Account/RememberMe", c.rememberMe);
        signIn("anna", "s3cret");
        EXPECT_TRUE(p("/Account/IsLoggedIn").toBool());
        ASSERT_TRUE(processEventsUntil([&] { return !notice.shown.isEmpty(); }));
        // Leaves time for a second notice. When remembering, both the write for "anna" and the
        // removal of "old" fail, and still one text may appear.
        processEventsUntil([] { return false; }, 100);
        ASSERT_EQ(1, notice.shown.size()) << notice.shown.join("|").toStdString();
        EXPECT_TRUE(notice.shown[0].contains(c.says)) << notice.shown[0].toStdString();
        EXPECT_TRUE(notice.shown[0].contains("store unreachable")) << notice.shown[0].toStdString();
        EXPECT_FALSE(notice.shown[0].contains("s3cret"));

        // Once closed, the next sign-in of the run does not tell it again.
        notice.close();
        put("/Account/SignOut", true);
        signIn("anna", "s3cret");
        processEventsUntil([] { return false; }, 100);
        // The failure is repeated by the second sign-in, but the count stays at 1 and the closed
        // notice stays empty.
        EXPECT_EQ(1, notice.shown.size());
        EXPECT_EQ("", p("/Account/Notice").toString());
        stop();
    }
}

TEST_F(AccountControllerTest, AClearPasswordTheStoreRefusesIsTold)
{
    {
        QSettings settings;
        settings.setValue("Account/Username", "carla");
        settings.setValue("Account/Password", "inclear");
    }
    store->reachable = false;
    start();
    NoticeRecorder notice(layer.get());
    // The refusal comes back as a store answer, hence the wait; file problems in the tests below
    // are already there when start() returns.
    ASSERT_TRUE(processEventsUntil([&] { return !notice.shown.isEmpty(); }));
    EXPECT_TRUE(notice.shown[0].contains("older version")) << notice.shown[0].toStdString();
    // Still used for this run, and gone from the file.
    EXPECT_EQ("inclear", p("/Account/Password").toString());
    // The clear text leaves the file even though the store did not take it, so it lasts for this
    // run and has to be typed again in the next.
    EXPECT_FALSE(QSettings().contains("Account/Password"));
}

// The settings file that cannot be read or written: faults made with the
// file system itself. Root ignores file modes, so a folder is made read-only
// with the immutable flag there.
class SettingsFileTest : public AccountControllerTest {
protected:
    // The order matters: the layer goes first so it writes nothing more, then the folders are
    // unlocked, as the clean-up could not change anything in a locked one. A folder standing in
    // for the settings file is removed before the reset.
    void TearDown() override
    {
        stop();
        for (const QString& path : locked)
            setLocked(path, false);
        QFileInfo ini(fileName());
        if (ini.isDir())
            QDir(ini.filePath()).removeRecursively();
        resetSettings();
    }
    // Asks QSettings for the path, so the faults hit the very file the controller uses.
    static QString fileName() { return QSettings().fileName(); }
    static QString folder() { return QFileInfo(fileName()).absolutePath(); }

    static bool setLocked(const QString& path, bool on)
    {
        // execute() gives the exit code, or a negative number when the tool cannot be started or
        // crashes, so a system without chattr simply counts as "not locked".
        if (geteuid() == 0)
            return QProcess::execute("chattr", {on ? "+i" : "-i", path}) == 0;
        const QFile::Permissions all = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        // setPermissions() replaces the whole mode, and only the owner's bits are given: read and
        // enter while locked, with write added again when unlocked.
        return QFile::setPermissions(path, on ? all & ~QFile::Permissions(QFile::WriteOwner) : all);
    }
    // True when the folder takes no new file afterwards.
    bool lock(const QString& path)
    {
        if (!setLocked(path, true))
            return false;
        // Noted before the probe, so TearDown unlocks the folder even when the probe finds that
        // the lock has no effect.
        locked << path;
        // A mode or flag that was accepted may still not be enforced, so creating a file is tried
        // for real. The callers skip their test when it succeeds.
        QFile probe(QDir(path).filePath("probe"));
        if (probe.open(QIODevice::WriteOnly)) {
            probe.remove();
            return false;
        }
        return true;
    }
    QStringList locked;
};

TEST_F(SettingsFileTest, AReadOnlyFolderIsToldOnceAndTheSignInGoesOn)
{
    if (!lock(folder()))
        GTEST_SKIP() << "this file system cannot make a folder read-only";
    tokenReply("t");
    start();
    NoticeRecorder notice(layer.get());
    EXPECT_TRUE(notice.shown.isEmpty()) << "reading is fine";
    signIn("anna", "s3cret");
    EXPECT_TRUE(p("/Account/IsLoggedIn").toBool());
    // No wait is needed: the settings are written as part of the sign-in, which has finished by
    // now.
    ASSERT_EQ(1, notice.shown.size());
    EXPECT_TRUE(notice.shown[0].contains("cannot be written")) << notice.shown[0].toStdString();
    EXPECT_TRUE(notice.shown[0].contains(fileName())) << notice.shown[0].toStdString();
    notice.close();
    put("/Account/SignOut", true);
    signIn("anna", "s3cret");
    EXPECT_EQ(1, notice.shown.size());
}

TEST_F(SettingsFileTest, AClearPasswordThatCannotLeaveTheFileIsTold)
{
    {
        QSettings settings;
        settings.setValue("Account/Username", "carla");
        settings.setValue("Account/Password", "inclear");
    }
    // The file itself stays writable: the folder refuses the file that replaces it.
    if (!lock(folder()))
        GTEST_SKIP() << "this file system cannot make a folder read-only";
    tokenReply("t");
    start();
    NoticeRecorder notice(layer.get());
    // Raised during start(), when removing the clear password failed; the recorder finds it as the
    // text already present.
    ASSERT_EQ(1, notice.shown.size());
    EXPECT_TRUE(notice.shown[0].contains("clear text")) << notice.shown[0].toStdString();
    EXPECT_EQ("inclear", p("/Account/Password").toString());
    // The password is copied to the store all the same, although the file could not let go of it.
    ASSERT_TRUE(processEventsUntil([&] { return store->password(kService, "carla") == "inclear"; }));
    QFile ini(fileName());
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    EXPECT_TRUE(ini.readAll().contains("inclear")) << "the fault did not hold";
    // The same file problem is not told again at the sign-in.
    signIn("carla", "inclear");
    // Signing in tries to write the same file and fails again, but this run has already told the
    // user.
    EXPECT_EQ(1, notice.shown.size());
}

TEST_F(SettingsFileTest, AnUnreadableFileIsToldOnce)
{
    // QSettings could still read an existing file, so it has to go before a folder can take its
    // name. The assertion also shows that there was one.
    ASSERT_TRUE(QFile::remove(fileName()));
    ASSERT_TRUE(QDir().mkpath(fileName())); // a folder where the file should be
    start();
    NoticeRecorder notice(layer.get());
    ASSERT_EQ(1, notice.shown.size());
    EXPECT_TRUE(notice.shown[0].contains("cannot be read")) << notice.shown[0].toStdString();
    // Nothing could be read, so the controller starts as if no user were remembered.
    EXPECT_EQ("", p("/Account/Username").toString());
    // Signing out reads the file again: nothing more is told.
    put("/Account/SignOut", true);
    EXPECT_EQ(1, notice.shown.size());
}

// Adds nothing to the fixture; the name groups the tests of the version check and the status text.
class ApplicationControllerTest : public AccountControllerTest {};

TEST_F(ApplicationControllerTest, NewerReleaseIsPublishedOnceAfterTheLastOne)
{
    // The newest release is in the middle of the list, so taking the first or the last entry would
    // give 1.08 or 1.09 instead of 1.10.
    envelope("/api/rest/v1/release/list", releases({{"1", "1.08"}, {"2", "1.10"}, {"3", "1.09"}}));
    start();
    auto* latest = qobject_cast<QStringProperty*>(layer->getProperty("/Application/LatestAvailableVersion"));
    QSignalSpy changed(latest, &QObjProperty::changed);
    // Setting Fetch to false asks for nothing; true starts the check and the property falls back
    // to false at once, ready for the next press.
    put("/Application/Fetch", false);
    EXPECT_TRUE(service().requests().empty());
    put("/Application/Fetch", true);
    EXPECT_FALSE(p("/Application/Fetch").toBool());
    ASSERT_TRUE(processEventsUntil([&] { return changed.count() > 0; }));
    ASSERT_TRUE(processEventsUntil([&] { return !p("/Application/IsFetching").toBool(); }));
    EXPECT_EQ("1.10", latest->string());
    // One change for the whole list: the value is published after the last release was seen, not
    // for each entry on the way.
    EXPECT_EQ(1, changed.count());
    auto query = NrTestWebService::Request::pairs(service().requests().front().query);
    EXPECT_NE(query.end(), std::find(query.begin(), query.end(), std::make_pair(std::string("products_id"),
                                                                                std::string("48"))));
    EXPECT_NE(query.end(), std::find(query.begin(), query.end(), std::make_pair(std::string("midi_id"),
                                                                                std::string("1638656"))));

    // The same newest version again raises no change.
    put("/Application/Fetch", true);
    // IsFetching is still false until the second check gets going, so the test waits for the
    // second request before it waits for the end.
    ASSERT_TRUE(processEventsUntil([&] { return service().requests().size() == 2; }));
    ASSERT_TRUE(processEventsUntil([&] { return !p("/Application/IsFetching").toBool(); }));
    processEventsUntil([] { return false; }, 100);
    EXPECT_EQ(1, changed.count());
}

TEST_F(ApplicationControllerTest, OlderReleasesAndFailuresChangeNothing)
{
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        resetSettings();
        if (fail) {
            NrTestWebService::Reply r;
            // A server error with an HTML page instead of JSON, so neither the status nor the body
            // is of use to the client.
            r.status = 500;
            r.body = "<html>down</html>";
            ASSERT_TRUE(service().setReply("*", "/api/rest/v1/release/list", r));
        } else {
            // One release older than the version shown at start and one equal to it; neither
            // counts as newer.
            envelope("/api/rest/v1/release/list", releases({{"1", "1.08"}, {"2", "1.09"}}));
        }
        start();
        auto* latest = qobject_cast<QStringProperty*>(layer->getProperty("/Application/LatestAvailableVersion"));
        QSignalSpy changed(latest, &QObjProperty::changed);
        put("/Application/Fetch", true);
        ASSERT_TRUE(processEventsUntil([&] { return !service().requests().empty(); }));
        ASSERT_TRUE(processEventsUntil([&] { return !p("/Application/IsFetching").toBool(); }));
        processEventsUntil([] { return false; }, 100);
        // Both rounds end with the value the property had at start, and without a change signal
        // that would make the window announce an update.
        EXPECT_EQ("1.09", latest->string());
        EXPECT_EQ(0, changed.count());
        stop();
    }
}

TEST_F(ApplicationControllerTest, StatusTextFollowsTheUpdatesController)
{
    start();
    auto* text = qobject_cast<QStringProperty*>(layer->getProperty("/Status/Text"));
    QSignalSpy changed(text, &QObjProperty::changed);
    layer->status()->setStatusText("Calvex 75 has been connected.");
    // The same text a second time raises no further change, so the count below is 1.
    layer->status()->setStatusText("Calvex 75 has been connected.");
    EXPECT_EQ(1, changed.count());
    EXPECT_EQ("Calvex 75 has been connected.", text->string());
}

} // namespace
