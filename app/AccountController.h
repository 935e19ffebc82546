#pragma once

// "Account": the use of the web-service client, sign-in and sign-out, and the
// remembered credentials (user name in the settings, password in the
// credential store).

#include <memory>

#include <QString>

#include "Controller.h"

class CredentialStore;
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
    void startLogin();
    void signOut();
    void setOther(const char* path, const QVariant& value);

    std::shared_ptr<CredentialStore> fStore;
    unsigned fReadGeneration = 0;
    TwoStateProperty* fIsLoggedIn = nullptr;
    TwoStateProperty* fIsLoggingIn = nullptr;
    TwoStateProperty* fIsOfflineMode = nullptr;
    QStringProperty* fErrorString = nullptr;
    QStringProperty* fUsername = nullptr;
    QStringProperty* fPassword = nullptr;
    TwoStateProperty* fRememberMe = nullptr;
    TwoStateProperty* fLogin = nullptr;
    TwoStateProperty* fSignOut = nullptr;
};
