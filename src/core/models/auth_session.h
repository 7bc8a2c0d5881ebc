#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fields.h"

#include <QString>

namespace tirvo {

class Clock;

// A signed-in user: the bearer token, the account's e-mail and when the session ends.
// The same JSON form travels on the wire and rests in the secure store.
struct AuthSession
{
    QString token;
    QString email;
    DateTime expiresAt = DateTime::fromEpochMicros(0);

    // Requires "token", "email" and "expires_at", each a string, the last a date-time.
    static AuthSession fromJson(const json::Json &object);

    // {"token":…,"email":…,"expires_at":…} in that order.
    nlohmann::ordered_json toJson() const;

    // The compact text of toJson(), as stored.
    QString toJsonText() const;

    // True once the current instant is strictly later than expiresAt.
    bool isExpired(const Clock &clock) const;

    friend bool operator==(const AuthSession &, const AuthSession &) = default;
};

} // namespace tirvo
