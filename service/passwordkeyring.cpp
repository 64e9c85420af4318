/*
 * Wraps QKeychain read, write and delete jobs on one fixed service name and key, turning each
 * job's finished() into this object's signals. Every call creates its own self-deleting job, so
 * several may run at once and their answers arrive in the order the jobs complete. Failures are
 * logged with the job's error code and text before they are reported.
 */
#include "service/passwordkeyring.h"

#include "log/eventlog.h"

#include <qt5keychain/keychain.h>

#include <QJsonObject>

namespace {

const QString kKeyringService = QStringLiteral("Brallenvox");
const QString kPasswordKey = QStringLiteral("remembered-password");

// The jobs have no parent: one that is still talking to the keyring when the window
// goes away finishes on its own and deletes itself, instead of being destroyed while
// the keyring library still holds it.
template <typename Job>
Job *newJob()
{
    auto *job = new Job(kKeyringService);
    job->setAutoDelete(true);
    // Without the insecure fallback, a missing keyring makes the job fail instead of falling back
    // to unencrypted storage.
    job->setInsecureFallback(false);
    job->setKey(kPasswordKey);
    return job;
}

void logKeyringFailure(const QString &operation, const QKeychain::Job *job)
{
    logEvent(QStringLiteral("password_keyring_failed"),
             {{QStringLiteral("operation"), operation},
              {QStringLiteral("error"), static_cast<int>(job->error())},
              {QStringLiteral("message"), job->errorString()}});
}

} // namespace

PasswordKeyring::PasswordKeyring(QObject *parent)
    : QObject(parent)
{
}

void PasswordKeyring::read()
{
    auto *job = newJob<QKeychain::ReadPasswordJob>();
    // The connection's context is this object, so if it is destroyed first the lambda is dropped
    // while the job still completes and deletes itself.
    connect(job, &QKeychain::Job::finished, this, [this, job] {
        switch (job->error()) {
        case QKeychain::NoError:
            emit passwordRead(job->textData());
            return;
        // A missing entry is no failure: it reads as an empty password.
        case QKeychain::EntryNotFound:
            emit passwordRead(QString());
            return;
        default:
            logKeyringFailure(QStringLiteral("read"), job);
            emit keyringUnavailable();
        }
    });
    job->start();
}

void PasswordKeyring::store(const QString &password)
{
    addSensitiveValue(password);
    auto *job = newJob<QKeychain::WritePasswordJob>();
    job->setTextData(password);
    connect(job, &QKeychain::Job::finished, this, [this, job] {
        const bool stored = job->error() == QKeychain::NoError;
        if (!stored) {
            logKeyringFailure(QStringLiteral("store"), job);
            emit keyringUnavailable();
        }
        emit storeFinished(stored);
    });
    job->start();
}

void PasswordKeyring::forget()
{
    auto *job = newJob<QKeychain::DeletePasswordJob>();
    connect(job, &QKeychain::Job::finished, this, [this, job] {
        // Deleting an entry that does not exist counts as done and is not logged; forgetFinished()
        // comes in every case, failure included.
        if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
            logKeyringFailure(QStringLiteral("forget"), job);
        emit forgetFinished();
    });
    job->start();
}
