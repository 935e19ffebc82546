#pragma once

// Where the remembered password lives: the system's credential store, never
// the settings file. Tests use the in-memory store.
//
// The store is never waited for: a system store may show a prompt (a new
// keyring's password) or not answer at all. Each call returns at once and its
// answer comes later through the event loop of the calling thread.

#include <functional>

#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>

class QObject;

class CredentialStore {
public:
    struct Answer {
        // False when the store refused, was cancelled, cannot be reached or
        // did not answer in time. A missing entry is not a failure.
        bool ok = false;
        QString password; // of a read; empty when there is no entry
        QString error;    // why it failed, for the log
    };
    using Done = std::function<void(const Answer&)>;

    virtual ~CredentialStore() = default;
    // Each call answers exactly once, never before it returns, and not at all
    // once the context is destroyed.
    virtual void readPassword(const QString& service, const QString& account, QObject* context, Done done) = 0;
    virtual void writePassword(const QString& service, const QString& account, const QString& password,
                               QObject* context, Done done) = 0;
    virtual void removePassword(const QString& service, const QString& account, QObject* context, Done done) = 0;
};

// The Secret Service through QtKeychain, with no plain-text fallback. A call
// that has no answer after the time-out ends as failed; its job lives on
// until the service answers (its reply would reach a freed job otherwise), and
// that late answer goes nowhere.
class KeychainCredentialStore : public CredentialStore {
public:
    explicit KeychainCredentialStore(int timeoutMs = 10000) : fTimeoutMs(timeoutMs) {}
    void readPassword(const QString& service, const QString& account, QObject* context, Done done) override;
    void writePassword(const QString& service, const QString& account, const QString& password, QObject* context,
                       Done done) override;
    void removePassword(const QString& service, const QString& account, QObject* context, Done done) override;

    // Jobs of this process still waiting for the service.
    static int jobsInFlight();

private:
    int fTimeoutMs;
};

// Entries in memory. Answers through the event loop like the system store;
// `hold` keeps the answers back until `release`, `silent` drops them, and an
// unreachable store refuses every call.
class MemoryCredentialStore : public CredentialStore {
public:
    void readPassword(const QString& service, const QString& account, QObject* context, Done done) override;
    void writePassword(const QString& service, const QString& account, const QString& password, QObject* context,
                       Done done) override;
    void removePassword(const QString& service, const QString& account, QObject* context, Done done) override;

    // Delivers the held answers, oldest first, through the event loop.
    void release();
    int heldAnswers() const { return fHeld.size(); }
    // The entry, read directly (for tests).
    QString password(const QString& service, const QString& account) const
    {
        return entries.value({service, account});
    }

    bool reachable = true;
    bool hold = false;
    bool silent = false;
    QMap<QPair<QString, QString>, QString> entries;

private:
    struct Held {
        QPointer<QObject> context;
        Done done;
        Answer answer;
    };
    void answer(QObject* context, Done done, Answer answer);
    QList<Held> fHeld;
};
