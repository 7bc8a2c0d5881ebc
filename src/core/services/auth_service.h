#pragma once

#include "core/models/auth_session.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <optional>

namespace tirvo {

class ApiClient;
class Clock;
class SecureStore;

// The signed-in session: sign-in, restore at start-up, sign-out. The stored entry
// "auth_session" follows the in-memory session one wait later.
class AuthService : public QObject
{
    Q_OBJECT

public:
    AuthService(ApiClient *api, SecureStore *store, const Clock *clock, QObject *parent = nullptr);

    const std::optional<AuthSession> &session() const { return m_session; }

    // Signs in and keeps the session. A backend refusal changes nothing; a store failure
    // fails the call with the session already held.
    QCoro::Task<AuthSession> login(QString email, QString password);

    // True when a stored, unexpired session is now held. An expired one is forgotten and its
    // entry deleted. A store that cannot be read, or a stored text that is no valid session,
    // fails the call.
    QCoro::Task<bool> restoreSession();

    // Forgets the session at once, before any wait, then deletes the stored entry.
    QCoro::Task<> logout();

    static constexpr auto kSessionKey = "auth_session";

private:
    QCoro::Task<> persist(AuthSession session);

    ApiClient *m_api;
    SecureStore *m_store;
    const Clock *m_clock;
    std::optional<AuthSession> m_session;
};

} // namespace tirvo
