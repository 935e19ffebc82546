#pragma once

// Where the remembered password lives: the system's credential store, never
// the settings file. Tests use the in-memory store.

#include <QMap>
#include <QString>

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The password of the account, empty when there is none or the store
    // cannot be reached.
    virtual QString password(const QString& service, const QString& account) = 0;
    // False when the store refused or cannot be reached.
    virtual bool setPassword(const QString& service, const QString& account, const QString& password) = 0;
    virtual bool removePassword(const QString& service, const QString& account) = 0;
};

// The Secret Service through QtKeychain, with no plain-text fallback.
class KeychainCredentialStore : public CredentialStore {
public:
    explicit KeychainCredentialStore(int timeoutMs = 10000) : fTimeoutMs(timeoutMs) {}
    QString password(const QString& service, const QString& account) override;
    bool setPassword(const QString& service, const QString& account, const QString& password) override;
    bool removePassword(const QString& service, const QString& account) override;

private:
    int fTimeoutMs;
};

class MemoryCredentialStore : public CredentialStore {
public:
    QString password(const QString& service, const QString& account) override;
    bool setPassword(const QString& service, const QString& account, const QString& password) override;
    bool removePassword(const QString& service, const QString& account) override;

    bool reachable = true;
    QMap<QPair<QString, QString>, QString> entries;
};
