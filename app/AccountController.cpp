#include "AccountController.h"

#include <QDebug>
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

// A failed store only costs the remembering: it is logged, nothing else.
CredentialStore::Done logFailure(const char* what)
{
    return [what](const CredentialStore::Answer& answer) {
        if (!answer.ok)
            qWarning().noquote() << QString("Credential store: %1 (%2)").arg(what, answer.error);
    };
}

} // namespace

AccountController::AccountController(const QString& name, ControlLayer* layer, NormalizationAlgorithmFactory* factory,
                                     QUndoStack* undoStack, QObject* parent, std::shared_ptr<CredentialStore> store)
    : Controller(name, layer, factory, undoStack, parent),
      fStore(store ? std::move(store) : std::make_shared<KeychainCredentialStore>())
{
    KvWeb::initialize(utf8(AppSettings::kApplication), utf8("1.09"), utf8(AppSettings::apiKey()),
                      utf8(AppSettings::serviceHost()), utf8("varadovezaz.ive"), AppSettings::logLevel(),
                      utf8(AppSettings::caBundle()));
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
}

AccountController::~AccountController()
{
    KvWeb::terminate();
}

AccountController::Credentials AccountController::readCredentials()
{
    // A read still on its way is for an older state: its answer is dropped.
    ++fReadGeneration;
    QSettings settings;
    Credentials c;
    c.username = settings.value(kUsernameKey).toString();
    // An older settings file may hold the password in clear: it moves to the
    // credential store and leaves the file.
    if (settings.contains(kPasswordKey)) {
        QString clear = settings.value(kPasswordKey).toString();
        settings.remove(kPasswordKey);
        settings.sync();
        if (!clear.isEmpty() && !c.username.isEmpty()) {
            fStore->writePassword(AppSettings::kApplication, c.username, clear, this,
                                  logFailure("the password from the settings file was not stored"));
            c.password = clear;
            return c;
        }
    }
    // The password comes when the store answers; the page shows the name at
    // once and the password once it is known.
    if (!c.username.isEmpty()) {
        const unsigned generation = fReadGeneration;
        const QString user = c.username;
        fStore->readPassword(AppSettings::kApplication, user, this,
                             [this, generation, user](const CredentialStore::Answer& answer) {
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

void AccountController::onPropertyChanged()
{
    QObject* changed = sender();
    if (changed == fLogin) {
        if (!fLogin->state())
            startLogin();
    } else if (changed == fSignOut) {
        if (fSignOut->state())
            signOut();
    }
}

void AccountController::remember()
{
    // A sign-in supersedes a read still on its way.
    ++fReadGeneration;
    QSettings settings;
    QString previous = settings.value(kUsernameKey).toString();
    QString user = fUsername->string();
    // The store answers later; the sign-in does not wait for it.
    if (fRememberMe->state()) {
        settings.setValue(kUsernameKey, user);
        fStore->writePassword(AppSettings::kApplication, user, fPassword->string(), this,
                              logFailure("the password was not remembered"));
        if (!previous.isEmpty() && previous != user)
            fStore->removePassword(AppSettings::kApplication, previous, this,
                                   logFailure("the previous user's password was not removed"));
    } else {
        if (!previous.isEmpty())
            fStore->removePassword(AppSettings::kApplication, previous, this,
                                   logFailure("the remembered password was not removed"));
        settings.setValue(kUsernameKey, QString(""));
    }
    settings.sync();
}

void AccountController::startLogin()
{
    remember();
    QThread* thread = nullptr;
    auto* worker = WorkerLaunch::create<LoginWorker>(thread);
    connect(worker, &LoginWorker::started, this, &AccountController::onLoginStarted);
    connect(worker, &LoginWorker::error, this, &AccountController::onLoginError);
    connect(worker, &LoginWorker::finished, this, &AccountController::onLoginFinished);
    thread->start();
    QString user = fUsername->string();
    QString password = fPassword->string();
    QMetaObject::invokeMethod(worker, "login", Qt::QueuedConnection, Q_ARG(QString, user), Q_ARG(QString, password));
    emit login(user, password);
}

void AccountController::onLoginStarted()
{
    fErrorString->setString("");
    fIsLoggedIn->setState(false);
    fIsLoggingIn->setState(true);
}

void AccountController::onLoginError(QString errorString)
{
    fErrorString->setString(errorString);
}

void AccountController::onLoginFinished(bool success)
{
    fIsLoggingIn->setState(false);
    fIsLoggedIn->setState(success);
    fIsOfflineMode->setState(!success);
    if (success)
        setOther("/Application/Fetch", true);
}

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

void AccountController::signOut()
{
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
    fUsername->setString(remembered.username);
    fPassword->setString(remembered.password);
}
