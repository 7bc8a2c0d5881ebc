#include "platform/keychain_secure_store.h"

#include "platform/keychain_lock_check.h"

#include <QCoro/QCoroFuture>
#include <QPromise>
#include <qt6keychain/keychain.h>

#include <memory>

namespace tirvo {

namespace {

// Runs a job and completes when it has finished, whether it reports that during start()
// or later.
QCoro::Task<> run(QKeychain::Job *job)
{
    auto done = std::make_shared<QPromise<void>>();
    QFuture<void> finished = done->future();
    done->start();
    QObject::connect(job, &QKeychain::Job::finished, job, [done](QKeychain::Job *) { done->finish(); });
    job->start();
    co_await finished;
}

std::unique_ptr<QKeychain::Job> prepared(std::unique_ptr<QKeychain::Job> job, const QString &key)
{
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

[[noreturn]] void fail(const char *what, const QString &key, const QKeychain::Job &job)
{
    throw SecureStoreError(QStringLiteral("could not %1 \"%2\": %3")
                                   .arg(QLatin1String(what), key, job.errorString()));
}

} // namespace

KeychainSecureStore::KeychainSecureStore(QString serviceName) : m_service(std::move(serviceName)) { }

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    auto job = prepared(std::make_unique<QKeychain::ReadPasswordJob>(m_service), key);
    co_await run(job.get());
    if (job->error() == QKeychain::EntryNotFound) {
        // A locked keyring whose unlock failed or was dismissed also reads as "not found";
        // that is a failed read, never an absent value (which callers would replace).
        if (co_await keychainEntryMayBeLocked(m_service, key))
            throw SecureStoreError(QStringLiteral("could not read \"%1\": the keyring is locked").arg(key));
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError)
        fail("read", key, *job);
    co_return static_cast<QKeychain::ReadPasswordJob *>(job.get())->textData();
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value)
{
    auto job = std::make_unique<QKeychain::WritePasswordJob>(m_service);
    job->setTextData(value);
    auto ready = prepared(std::move(job), key);
    co_await run(ready.get());
    if (ready->error() != QKeychain::NoError)
        fail("write", key, *ready);
}

QCoro::Task<> KeychainSecureStore::remove(QString key)
{
    auto job = prepared(std::make_unique<QKeychain::DeletePasswordJob>(m_service), key);
    co_await run(job.get());
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        fail("delete", key, *job);
}

} // namespace tirvo
