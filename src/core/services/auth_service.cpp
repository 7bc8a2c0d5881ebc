/*
 * Holds one session in memory and mirrors it in the store under kSessionKey. A login passes the
 * session from the API to persist, and restoreSession reads it back at a later start. Both persist
 * and logout change memory before awaiting the store, so a store failure does not undo that
 * change.
 */
#include "core/services/auth_service.h"

#include "core/services/api_client.h"
#include "core/services/clock.h"
#include "core/services/secure_store.h"

namespace tirvo {

AuthService::AuthService(ApiClient *api, SecureStore *store, const Clock *clock, QObject *parent)
    : QObject(parent), m_api(api), m_store(store), m_clock(clock)
{
}

QCoro::Task<AuthSession> AuthService::login(QString email, QString password)
{
    AuthSession session = co_await m_api->login(std::move(email), std::move(password));
    co_await persist(session);
    co_return session;
}

QCoro::Task<> AuthService::persist(AuthSession session)
{
    m_session = session;
    co_await m_store->write(QString::fromLatin1(kSessionKey), session.toJsonText());
}

QCoro::Task<bool> AuthService::restoreSession()
{
    const std::optional<QString> stored = co_await m_store->read(QString::fromLatin1(kSessionKey));
    if (!stored)
        co_return false;
    m_session = AuthSession::fromJson(json::parseObject(stored->toStdString()));
    if (!m_session->isExpired(*m_clock))
        co_return true;
    // Deletes the entry too, so the next restore finds nothing stored and returns false without
    // parsing.
    co_await logout();
    co_return false;
}

QCoro::Task<> AuthService::logout()
{
    m_session.reset();
    co_await m_store->remove(QString::fromLatin1(kSessionKey));
}

} // namespace tirvo
