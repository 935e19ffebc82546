#include "CredentialStore.h"

#include <QEventLoop>
#include <QTimer>

#include <qt5keychain/keychain.h>

namespace {

// Runs a keychain job to its end. The jobs report asynchronously; the
// controller needs the answer before it goes on, and a store that never
// answers must not hang start-up.
bool run(QKeychain::Job& job, int timeoutMs)
{
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    QEventLoop loop;
    bool done = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    job.start();
    if (!done)
        loop.exec();
    return done && job.error() == QKeychain::NoError;
}

} // namespace

QString KeychainCredentialStore::password(const QString& service, const QString& account)
{
    if (account.isEmpty())
        return QString();
    QKeychain::ReadPasswordJob job(service);
    job.setKey(account);
    return run(job, fTimeoutMs) ? job.textData() : QString();
}

bool KeychainCredentialStore::setPassword(const QString& service, const QString& account, const QString& password)
{
    if (account.isEmpty())
        return false;
    QKeychain::WritePasswordJob job(service);
    job.setKey(account);
    job.setTextData(password);
    return run(job, fTimeoutMs);
}

bool KeychainCredentialStore::removePassword(const QString& service, const QString& account)
{
    if (account.isEmpty())
        return false;
    QKeychain::DeletePasswordJob job(service);
    job.setKey(account);
    return run(job, fTimeoutMs);
}

QString MemoryCredentialStore::password(const QString& service, const QString& account)
{
    return reachable ? entries.value({service, account}) : QString();
}

bool MemoryCredentialStore::setPassword(const QString& service, const QString& account, const QString& password)
{
    if (!reachable || account.isEmpty())
        return false;
    entries.insert({service, account}, password);
    return true;
}

bool MemoryCredentialStore::removePassword(const QString& service, const QString& account)
{
    if (!reachable)
        return false;
    return entries.remove({service, account}) > 0;
}
