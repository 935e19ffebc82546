/*
 * Reads, writes and removes passwords without blocking, either through QtKeychain or in a map in
 * memory. For the keychain, each call makes a job and hands it to run(), which also starts a
 * timer; job and timer share one callback, and give() lets only the first of them use it. The
 * memory store does its work at once and delays just the answer. In both, answers travel through
 * zero-length timers bound to the caller's context, so they come after the call returns and not
 * after the context is gone.
 */
#include "CredentialStore.h"

#include <QObject>
#include <QTimer>

#include <memory>

#include <qt5keychain/keychain.h>

namespace {

// Counts jobs until they are destroyed, not until they are answered, so a job that has timed out
// is still included.
int gJobsInFlight = 0;

// The one answer of a call: the job's or the time-out's, whichever comes
// first. Empty once given.
using Pending = std::shared_ptr<CredentialStore::Done>;

void give(const Pending& pending, const CredentialStore::Answer& answer)
{
    if (!*pending)
        return;
    // Emptied before the call, so the loser finds nothing to call. If the job answers after 40 ms,
    // the timer still fires at the time-out and returns above.
    CredentialStore::Done done = std::move(*pending);
    *pending = nullptr;
    done(answer);
}

CredentialStore::Answer answerOf(QKeychain::Job& job)
{
    CredentialStore::Answer answer;
    switch (job.error()) {
    case QKeychain::NoError:
        answer.ok = true;
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(&job))
            answer.password = read->textData();
        break;
    // A missing entry counts as success: a read gives an empty password, and a removal has already
    // reached its goal.
    case QKeychain::EntryNotFound:
        answer.ok = true;
        break;
    default:
        answer.error = job.errorString();
        // Makes sure a failure carries some text for the log.
        if (answer.error.isEmpty())
            answer.error = QStringLiteral("error %1").arg(static_cast<int>(job.error()));
        break;
    }
    return answer;
}

// The job is on the heap and deletes itself after its answer (auto-delete),
// so neither the time-out nor the context's end frees it while its D-Bus call
// is pending. Nothing is ever waited for here.
void run(QKeychain::Job* job, int timeoutMs, QObject* context, CredentialStore::Done done)
{
    ++gJobsInFlight;
    // Has no context object on purpose: the count must go down even when the caller's context is
    // long gone.
    QObject::connect(job, &QObject::destroyed, [] { --gJobsInFlight; });
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    auto pending = std::make_shared<CredentialStore::Done>(std::move(done));
    QPointer<QObject> guard(context);
    // Bound to the context, so a job ending after the context is destroyed answers nobody. The
    // guard covers the same case for the timer inside.
    QObject::connect(job, &QKeychain::Job::finished, context, [pending, guard](QKeychain::Job* finished) {
        // Read the job while it exists; answer through the event loop, so a
        // job that ends inside start() still answers after the call.
        CredentialStore::Answer answer = answerOf(*finished);
        if (guard)
            QTimer::singleShot(0, guard, [pending, answer] { give(pending, answer); });
    });
    // Never cancelled. It only ends the waiting; the job itself goes on and deletes itself later.
    QTimer::singleShot(timeoutMs, context, [pending, timeoutMs] {
        CredentialStore::Answer answer;
        answer.error = QStringLiteral("no answer within %1 ms").arg(timeoutMs);
        give(pending, answer);
    });
    job->start();
}

// An answer that needs no store (no account name), given later as every
// answer is.
void answerLater(QObject* context, const CredentialStore::Done& done, bool ok, const QString& error = QString())
{
    CredentialStore::Answer answer;
    answer.ok = ok;
    answer.error = error;
    QTimer::singleShot(0, context, [done, answer] { done(answer); });
}

} // namespace

int KeychainCredentialStore::jobsInFlight()
{
    return gJobsInFlight;
}

void KeychainCredentialStore::readPassword(const QString& service, const QString& account, QObject* context,
                                           Done done)
{
    if (account.isEmpty()) {
        answerLater(context, done, true);
        return;
    }
    auto* job = new QKeychain::ReadPasswordJob(service);
    job->setKey(account);
    run(job, fTimeoutMs, context, std::move(done));
}

void KeychainCredentialStore::writePassword(const QString& service, const QString& account, const QString& password,
                                            QObject* context, Done done)
{
    if (account.isEmpty()) {
        // Unlike a read or a removal, a write without an account name is a failure, since the
        // password would be stored nowhere.
        answerLater(context, done, false, QStringLiteral("no account name"));
        return;
    }
    auto* job = new QKeychain::WritePasswordJob(service);
    job->setKey(account);
    job->setTextData(password);
    run(job, fTimeoutMs, context, std::move(done));
}

void KeychainCredentialStore::removePassword(const QString& service, const QString& account, QObject* context,
                                             Done done)
{
    if (account.isEmpty()) {
        answerLater(context, done, true);
        return;
    }
    auto* job = new QKeychain::DeletePasswordJob(service);
    job->setKey(account);
    run(job, fTimeoutMs, context, std::move(done));
}

// `silent` wins over `hold`: a dropped answer is not kept for release() either.
void MemoryCredentialStore::answer(QObject* context, Done done, Answer answer)
{
    if (silent)
        return;
    if (hold) {
        fHeld.append({QPointer<QObject>(context), std::move(done), std::move(answer)});
        return;
    }
    QTimer::singleShot(0, context, [done, answer] { done(answer); });
}

void MemoryCredentialStore::release()
{
    // Taken out first, so heldAnswers() is 0 at once and a second release() cannot deliver the
    // same answers twice. Those whose context has gone are dropped.
    QList<Held> held;
    held.swap(fHeld);
    for (Held& h : held) {
        if (h.context)
            QTimer::singleShot(0, h.context, [done = h.done, answer = h.answer] { done(answer); });
    }
}

void MemoryCredentialStore::readPassword(const QString& service, const QString& account, QObject* context,
                                         Done done)
{
    Answer a;
    a.ok = reachable;
    if (reachable)
        a.password = entries.value({service, account});
    else
        a.error = QStringLiteral("store unreachable");
    answer(context, std::move(done), a);
}

// The entry changes right here, even when the answer is held back or dropped, so a test can see
// the password stored before the caller hears of it.
void MemoryCredentialStore::writePassword(const QString& service, const QString& account, const QString& password,
                                          QObject* context, Done done)
{
    Answer a;
    a.ok = reachable && !account.isEmpty();
    if (a.ok)
        entries.insert({service, account}, password);
    else
        a.error = reachable ? QStringLiteral("no account name") : QStringLiteral("store unreachable");
    answer(context, std::move(done), a);
}

void MemoryCredentialStore::removePassword(const QString& service, const QString& account, QObject* context,
                                           Done done)
{
    Answer a;
    a.ok = reachable;
    if (reachable)
        entries.remove({service, account});
    else
        a.error = QStringLiteral("store unreachable");
    answer(context, std::move(done), a);
}
