/*
 * Drives signing in and out through the web-service client and keeps the remembered user name and
 * password in step with it. Changes come in through onPropertyChanged(): a sign-in first stores
 * the credentials, then starts a worker whose signals come back as property changes. Two counters
 * decide which late answers still matter: fLoginGeneration for sign-ins, fReadGeneration for
 * password reads from the store. One login call runs at a time, with at most one more waiting in
 * fQueued. Trouble with the settings or the store does not stop a sign-in; it is logged, and the
 * user may get a text in Notice.
 */
#include "AccountController.h"

#include <QDebug>
#include <QPointer>
#include <QSettings>
#include <QThread>

#include "AppSettings.h"
#include "ControlLayer.h"
#include "CredentialStore.h"
#include "KvWeb.h"
#include "QIntProperty.h"
#include "QStringProperty.h"
#include "TwoStateProperty.h"
#include "WebWorkers.h"

namespace {

const char* kUsernameKey = "Account/Username";
const char* kPasswordKey = "Account/Password";

NrString utf8(const QString& text)
{
    return NrString(text.toUtf8().constData());
}

} // namespace

AccountController::AccountController(const QString& name, ControlLayer* layer, NormalizationAlgorithmFactory* factory,
                                     QUndoStack* undoStack, QObject* parent, std::shared_ptr<CredentialStore> store)
    : Controller(name, layer, factory, undoStack, parent),
      fStore(store ? std::move(store) : std::make_shared<KeychainCredentialStore>())
{
    // The settings behind these values are read through default-made QSettings objects, so
    // AppSettings::useIniFormat() has to run before this constructor.
    KvWeb::initialize(utf8(AppSettings::kApplication), utf8("1.09"), utf8(AppSettings::apiKey()),
                      utf8(AppSettings::serviceHost()), utf8("varadovezaz.ive"), AppSettings::logLevel(),
                      utf8(AppSettings::caBundle()));
    // Runs before this controller's properties exist: a problem found here is parked in
    // fNoticeAtStart, and the store's answer comes later through the event loop, when fUsername
    // and fPassword are set.
    Credentials remembered = readCredentials();

    const int length = QStringProperty::DefaultMaximumLength;
    fIsLoggedIn = createNonUndoableProperty<TwoStateProperty>("IsLoggedIn", false);
    fIsLoggingIn = createNonUndoableProperty<TwoStateProperty>("IsLoggingIn", false);
    fIsOfflineMode = createNonUndoableProperty<TwoStateProperty>("IsOfflineMode", false);
    fErrorString = createNonUndoableProperty<QStringProperty>("ErrorString", "", true, length);
    fUsername = createNonUndoableProperty<QStringProperty>("Username", remembered.username, true, length);
    fPassword = createNonUndoableProperty<QStringProperty>("Password", remembered.password, true, length);
    fRememberMe = createNonUndoableProperty<TwoStateProperty>("RememberMe", true);
    fLogin = createNonUndoableProperty<TwoStateProperty>("Login", false);
    fSignOut = createNonUndoableProperty<TwoStateProperty>("SignOut", false);
    // Made after readCredentials(), so it opens with whatever tell() gathered meanwhile; from here
    // on tell() writes to the property itself.
    fNotice = createNonUndoableProperty<QStringProperty>("Notice", fNoticeAtStart, true, length);
}

AccountController::~AccountController()
{
    KvWeb::terminate();
}

// Returns at once with what the settings hold. The password in the result is empty unless it came
// from an older settings file; otherwise a store read may fill fPassword later. Used at start and
// again after a sign-out.
AccountController::Credentials AccountController::readCredentials()
{
    // A read still on its way is for an older state: its answer is dropped.
    ++fReadGeneration;
    QSettings settings;
    checkSettings(settings, false);
    Credentials c;
    c.username = settings.value(kUsernameKey).toString();
    // An older settings file may hold the password in clear: it moves to the
    // credential store and leaves the file.
    if (settings.contains(kPasswordKey)) {
        QString clear = settings.value(kPasswordKey).toString();
        settings.remove(kPasswordKey);
        // Forces the removal out to the file now, so that status() below tells whether it worked.
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            qWarning().noquote() << QString("Settings: the clear-text password was not removed from %1")
                                        .arg(settings.fileName());
            if (!fClearPasswordTold && !clear.isEmpty()) {
                fClearPasswordTold = true;
                // The notice already names the settings file, so a later checkSettings() only logs
                // and does not tell the user about the same file again.
                fSettingsProblemTold = true;
                tell(tr("The settings file %1 still holds your password in clear text, left there by an older "
                        "version, and it could not be removed. Delete the line starting with \"Password=\" "
                        "in its [Account] section.")
                         .arg(settings.fileName()));
            }
        }
        // The store files a password under its user name, so without a name the clear password is
        // given up. With both, the early return skips the store read, as the password is already
        // in hand.
        if (!clear.isEmpty() && !c.username.isEmpty()) {
            fStore->writePassword(AppSettings::kApplication, c.username, clear, this,
                                  storeAnswer("the password from the settings file was not stored",
                                              tr("The password saved by an older version could not be moved to "
                                                 "the system's password store, so it will not be filled in next "
                                                 "time.")));
            c.password = clear;
            return c;
        }
    }
    // The password comes when the store answers; the page shows the name at
    // once and the password once it is known.
    if (!c.username.isEmpty()) {
        // Captured by value for the callback. If this read is generation 1 and the user signs in
        // before the answer, remember() makes it 2 and the late password is ignored.
        const unsigned generation = fReadGeneration;
        const QString user = c.username;
        fStore->readPassword(AppSettings::kApplication, user, this,
                             [this, generation, user](const CredentialStore::Answer& answer) {
                                 // A failed read is only logged and leaves the password field as
                                 // it is. A missing entry does not come here: it is an ok answer
                                 // with an empty password.
                                 if (!answer.ok) {
                                     qWarning().noquote()
                                         << QString("Credential store: the remembered password was not read (%1)")
                                                .arg(answer.error);
                                     return;
                                 }
                                 // Not over what the user has typed or for another user.
                                 if (generation != fReadGeneration || !fPassword || !fUsername
                                     || fUsername->string() != user || !fPassword->string().isEmpty())
                                     return;
                                 fPassword->setString(answer.password);
                             });
    }
    return c;
}

// Works only as a slot run by a property's signal, because sender() is null in a direct call and
// would match nothing. Login acts when it falls back to false, SignOut when it becomes true.
void AccountController::onPropertyChanged()
{
    QObject* changed = sender();
    if (changed == fLogin) {
        if (!fLogin->state())
            startLogin();
    } else if (changed == fSignOut) {
        if (fSignOut->state())
            signOut();
    } else if (changed == fIsOfflineMode) {
        // Offline Mode chosen while a sign-in runs: its answer, a refusal
        // included, no longer decides where the user is.
        if (fIsOfflineMode->state() && fIsLoggingIn->state())
            dropRunningSignIn();
    }
}

void AccountController::dropRunningSignIn()
{
    // The worker cannot be called back, so its attempt is made out of date instead: its started
    // and error signals are ignored, and onAttemptFinished() treats its result as superseded.
    // fLoginRunning stays true until then, so a sign-in begun meanwhile waits its turn.
    ++fLoginGeneration;
    fLoginQueued = false;
    fQueued = {};
    fIsLoggingIn->setState(false);
}

void AccountController::remember()
{
    // A sign-in supersedes a read still on its way.
    ++fReadGeneration;
    QSettings settings;
    // Has to be read before the new name overwrites it, or the earlier user's store entry could no
    // longer be found and removed.
    QString previous = settings.value(kUsernameKey).toString();
    QString user = fUsername->string();
    // The store answers later; the sign-in does not wait for it.
    if (fRememberMe->state()) {
        settings.setValue(kUsernameKey, user);
        fStore->writePassword(AppSettings::kApplication, user, fPassword->string(), this,
                              storeAnswer("the password was not remembered",
                                          tr("Your password could not be saved in the system's password store, "
                                             "so it will not be filled in next time. Signing in is not "
                                             "affected.")));
        // With the same name the write above replaces the entry, and removing it would undo that
        // write. Only a change of user, say from "a" to "b", leaves an old entry behind to remove.
        if (!previous.isEmpty() && previous != user)
            forgetPassword(previous, "the previous user's password was not removed");
    } else {
        if (!previous.isEmpty())
            forgetPassword(previous, "the remembered password was not removed");
        settings.setValue(kUsernameKey, QString(""));
    }
    // Writes the name out now, so the check below sees a failure of this very write.
    settings.sync();
    checkSettings(settings, true);
}

void AccountController::forgetPassword(const QString& user, const char* logText)
{
    fStore->removePassword(AppSettings::kApplication, user, this,
                           storeAnswer(logText, tr("The saved password of %1 could not be removed from the "
                                                   "system's password store.")
                                                    .arg(user)));
}

void AccountController::startLogin()
{
    remember();
    // Taken even when the attempt has to wait: from here on the running call's answers are out of
    // date.
    const unsigned generation = ++fLoginGeneration;
    const QString user = fUsername->string();
    const QString password = fPassword->string();
    if (fLoginRunning) {
        // Goes out once the running call has answered; only the newest
        // waiting attempt is kept.
        fQueued = {user, password};
        fLoginQueued = true;
        // This attempt has no worker yet to signal its start, so the busy state is shown by hand
        // and the user sees the sign-in accepted.
        onLoginStarted();
    } else {
        launchLogin(generation, user, password);
    }
    emit login(user, password);
}

// Expects that no other login call is running. The caller passes the generation under which the
// answers count, which is the newest one at that moment.
void AccountController::launchLogin(unsigned generation, const QString& user, const QString& password)
{
    fLoginRunning = true;
    QThread* thread = nullptr;
    auto* worker = WorkerLaunch::create<LoginWorker>(thread);
    // Each connection carries its attempt's generation, so an older worker cannot change the state
    // shown for a newer one.
    connect(worker, &LoginWorker::started, this, [this, generation] {
        if (generation == fLoginGeneration)
            onLoginStarted();
    });
    connect(worker, &LoginWorker::error, this, [this, generation](const QString& errorString) {
        if (generation == fLoginGeneration)
            onLoginError(errorString);
    });
    // Not filtered by generation like the two above: a superseded attempt must still clear
    // fLoginRunning, or the waiting one would never go out.
    connect(worker, &LoginWorker::finished, this,
            [this, generation](bool success) { onAttemptFinished(generation, success); });
    thread->start();
    // Queued, so login() runs from the event loop of the worker's thread and not inside this call;
    // the signals are connected by then.
    QMetaObject::invokeMethod(worker, "login", Qt::QueuedConnection, Q_ARG(QString, user), Q_ARG(QString, password));
}

// Decides what a finished call means. Example: call 1 runs while attempts 2 and 3 are made, and 3
// overwrites 2 in fQueued. When 1 ends, 1 differs from 3, so its result is passed over and the
// waiting attempt goes out as 3. When that ends the numbers match and onLoginFinished() applies
// the result.
void AccountController::onAttemptFinished(unsigned generation, bool success)
{
    fLoginRunning = false;
    if (generation == fLoginGeneration) {
        onLoginFinished(success);
        return;
    }
    if (fLoginQueued) {
        // The newest attempt's call decides the client's token.
        fLoginQueued = false;
        Credentials next = fQueued;
        fQueued = {};
        // Goes out under the current generation, which belongs to the attempt kept in fQueued: a
        // sign-out or Offline Mode would have raised the number but also cleared fLoginQueued.
        launchLogin(fLoginGeneration, next.username, next.password);
        return;
    }
    // Superseded by a sign-out or by Offline Mode: its token must not sign
    // anybody in.
    if (success) {
        if (const KvWeb::Ref web = KvWeb::sharedInstance())
            web->logout();
    }
}

// Runs twice for an attempt that had to wait, once when it is queued and once when its worker
// starts; setting the same values again does no harm.
void AccountController::onLoginStarted()
{
    fErrorString->setString("");
    fIsLoggedIn->setState(false);
    fIsLoggingIn->setState(true);
}

void AccountController::onLoginError(QString errorString)
{
    // Stays on show after the attempt ends, since onLoginFinished() does not touch it; the next
    // start clears it.
    fErrorString->setString(errorString);
}

void AccountController::onLoginFinished(bool success)
{
    // Must come before Offline Mode is set: onPropertyChanged() takes Offline Mode during a
    // running sign-in as the user's choice and would drop the attempt. A failed sign-in puts the
    // user in Offline Mode.
    fIsLoggingIn->setState(false);
    fIsLoggedIn->setState(success);
    fIsOfflineMode->setState(!success);
    if (success)
        setOther("/Application/Fetch", true);
}

// Sets a property of another controller by its path, converting the value to the type found there.
// Without a layer, for an unknown path or for another property type nothing happens.
void AccountController::setOther(const char* path, const QVariant& value)
{
    QObjProperty* property = controlLayer() ? controlLayer()->getProperty(path) : nullptr;
    if (auto* two = qobject_cast<TwoStateProperty*>(property))
        two->setState(value.toBool());
    else if (auto* number = qobject_cast<QIntProperty*>(property))
        number->setValue(value.toInt());
    else if (auto* text = qobject_cast<QStringProperty*>(property))
        text->setString(value.toString());
}

void AccountController::tell(const QString& text)
{
    // Still inside the constructor: the texts are collected, parted by a blank line, and become
    // the first value of Notice.
    if (!fNotice) {
        fNoticeAtStart = fNoticeAtStart.isEmpty() ? text : fNoticeAtStart + "\n\n" + text;
        return;
    }
    // Notices not yet closed by the user stay; the window clears them.
    const QString shown = fNotice->string();
    fNotice->setString(shown.isEmpty() ? text : shown + "\n\n" + text);
}

void AccountController::checkSettings(const QSettings& settings, bool wrote)
{
    if (settings.status() == QSettings::NoError)
        return;
    qWarning().noquote() << QString("Settings: %1 could not be %2").arg(settings.fileName(), wrote ? "written" : "read");
    // The log gets every occurrence, the user only the first, whether it was a read or a write.
    if (fSettingsProblemTold)
        return;
    fSettingsProblemTold = true;
    if (wrote)
        tell(tr("The settings file %1 cannot be written: your user name will not be remembered.")
                 .arg(settings.fileName()));
    else
        tell(tr("The settings file %1 cannot be read: nothing is remembered from earlier runs, and your "
                "user name will not be remembered.")
                 .arg(settings.fileName()));
}

// A failed store costs only the remembering, and the user is told once.
CredentialStore::Done AccountController::storeAnswer(const char* logText, const QString& userText)
{
    // The callback may outlive the controller, so it holds a guarded pointer that turns null.
    // logText is kept as a bare pointer until the answer comes, so callers must pass string
    // literals.
    QPointer<AccountController> self(this);
    return [self, logText, userText](const CredentialStore::Answer& answer) {
        if (answer.ok || !self)
            return;
        qWarning().noquote() << QString("Credential store: %1 (%2)").arg(logText, answer.error);
        if (self->fStoreProblemTold)
            return;
        // One flag serves failed writes, removals and the move from the settings file, so a
        // sign-in that fails at two of them gives one notice and two log lines.
        self->fStoreProblemTold = true;
        QString text = userText;
        if (!answer.error.isEmpty())
            text += "\n" + tr("The password store said: %1").arg(answer.error);
        self->tell(text);
    };
}

void AccountController::signOut()
{
    // A sign-in still running is for the user now signing out.
    dropRunningSignIn();
    // Makes the property ready for the next sign-out. The change comes back to
    // onPropertyChanged(), which ignores a false SignOut.
    fSignOut->setState(false);
    fIsLoggedIn->setState(false);
    // The client forgets the token, so no later call goes out as this user.
    if (const KvWeb::Ref web = KvWeb::sharedInstance())
        web->logout();
    setOther("/Updates/Fetch", false);
    setOther("/Updates/ShowPreUpdateInstruction", false);
    setOther("/Updates/ShowUpdateIsDonePage", false);
    setOther("/Updates/IsDeviceSelected", false);
    setOther("/Updates/ConfirmUpdate", false);
    setOther("/Updates/ShowEULA", false);
    setOther("/Updates/SelectedDevice", -1);
    setOther("/Updates/CurrentUpdateIndex", -1);
    setOther("/Updates/FetchError", QString());
    Credentials remembered = readCredentials();
    // Both fields are set before the store can answer, as its answer comes through the event loop.
    // The read's callback then finds the matching name and an empty password, which it requires
    // before filling one in.
    fUsername->setString(remembered.username);
    fPassword->setString(remembered.password);
}
