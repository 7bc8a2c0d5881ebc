/*
 * Converts a session to and from its JSON form and tells whether it has run out. Parsing either
 * returns a session with all three fields read or throws; writing relies on ordered_json to keep
 * the fields in insertion order.
 */
#include "core/models/auth_session.h"

#include "core/services/clock.h"
#include "core/utils/errors.h"

namespace tirvo {

AuthSession AuthSession::fromJson(const json::Json &object)
{
    const json::ObjectReader r(object);
    AuthSession s;
    s.token = r.requiredString("token");
    s.email = r.requiredString("email");
    const QString expiresAt = r.requiredString("expires_at");
    try {
        s.expiresAt = DateTime::parse(expiresAt);
    } catch (const FormatError &) {
        // The parser's FormatError becomes an error that names the field and quotes the offending
        // text, shortened.
        throw MalformedReplyError(QStringLiteral("\"expires_at\" must be a date-time text, got \"%1\"")
                                          .arg(elideForMessage(expiresAt)));
    }
    return s;
}

nlohmann::ordered_json AuthSession::toJson() const
{
    nlohmann::ordered_json object;
    object["token"] = token.toStdString();
    object["email"] = email.toStdString();
    object["expires_at"] = expiresAt.toString().toStdString();
    return object;
}

QString AuthSession::toJsonText() const
{
    // Strings from QString are valid UTF-8; replacing instead of throwing keeps that a non-issue.
    return QString::fromStdString(toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

bool AuthSession::isExpired(const Clock &clock) const
{
    // With expiresAt at 5000000 µs, a clock at 5000000 gives false and one at 5000001 gives true.
    return clock.now().toEpochMicros() > expiresAt.toEpochMicros();
}

} // namespace tirvo
