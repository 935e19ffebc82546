#pragma once

// "Account": the use of the web-service client, sign-in and sign-out, and the
// remembered credentials (user name in the settings, password in the
// credential store).

#include <memory>

#include <QString>

#include "CredentialStore.h"

#include "Controller.h"

class QSettings;
class QStringProperty;
class TwoStateProperty;

class AccountController : public Controller {
    Q_OBJECT
public:
    // The store defaults to the system's; tests hand in their own.
    AccountController(const QString& name, ControlLayer* layer, NormalizationAlgorithmFactory* factory,
                      QUndoStack* undoStack, QObject* parent, std::shared_ptr<CredentialStore> store = nullptr);
    ~AccountController() override;

    void onPropertyChanged() override;

signals:
    void login(QString username, QString password);

private slots:
    void onLoginStarted();
    void onLoginError(QString errorString);
    void onLoginFinished(bool success);

private:
    struct Credentials {
        QString username;
        QString password;
    };
    Credentials readCredentials();
    void remember();
    void forgetPassword(const QString& user, const char* logText);
    void startLogin();
    void launchLogin(unsigned generation, const QString& user, const QString& password);
    void onAttemptFinished(unsigned generation, bool success);
    void signOut();
    void dropRunningSignIn();
    void setOther(const char* path, const QVariant& value);

    // What the user should know that does not stop the sign-in; each kind
    // of problem is told once a run.
    void tell(const QString& text);
    void checkSettings(const QSettings& settings, bool wrote);
    CredentialStore::Done storeAnswer(const char* logText, const QString& userText);

    std::shared_ptr<CredentialStore> fStore;
    unsigned fReadGeneration = 0;
    // The newest sign-in; an older one's answers are dropped. One call runs
    // at a time, so the client's token is always the newest call's.
    unsigned fLoginGeneration = 0;
    bool fLoginRunning = false;
    bool fLoginQueued = false;
    Credentials fQueued;
    bool fStoreProblemTold = false;
    bool fSettingsProblemTold = false;
    bool fClearPasswordTold = false;
    QString fNoticeAtStart; // told before the properties exist
    TwoStateProperty* fIsLoggedIn = nullptr;
    TwoStateProperty* fIsLoggingIn = nullptr;
    TwoStateProperty* fIsOfflineMode = nullptr;
    QStringProperty* fErrorString = nullptr;
    QStringProperty* fUsername = nullptr;
    QStringProperty* fPassword = nullptr;
    TwoStateProperty* fRememberMe = nullptr;
    TwoStateProperty* fLogin = nullptr;
    TwoStateProperty* fSignOut = nullptr;
    QStringProperty* fNotice = nullptr;
};
