#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include <string_view>

namespace tirvo::devbackend {

using Json = nlohmann::json;

// Checked reads of the members of one JSON object that came from outside: a request body,
// the accounts file, the state file. Json::value() and get<T>() throw when a member holds
// another type, and an exception leaving a slot ends the whole backend; nothing here throws.
//
// A missing member reads as its fallback. A member of another type (null included) reads as
// the fallback as well and records an error that names it, e.g. "accounts[1].max_devices
// must be an integer, not string". Callers read every field they need, then ask ok() once;
// only the first error is kept.
class FieldReader
{
public:
    // `where` names the object in error texts ("accounts[1]"); empty for a top-level body.
    // A value that is no object records an error at once, and every read gives its fallback.
    explicit FieldReader(const Json &value, QString where = {});

    bool has(std::string_view key) const;

    QString string(std::string_view key, const QString &fallback = {});
    // As string(), and missing or empty (after trimming) is an error too.
    QString requiredString(std::string_view key);
    bool boolean(std::string_view key, bool fallback);
    // A JSON number without fraction or exponent, within [min, max].
    qint64 integer(std::string_view key, qint64 fallback, qint64 min, qint64 max);
    // Any finite JSON number.
    double number(std::string_view key, double fallback);
    // The member when it is an array; an empty array when missing or of another type.
    const Json &array(std::string_view key);

    // Records a problem with a member's value that its type does not show.
    void fail(std::string_view key, const QString &problem);

    bool ok() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }

    // How error texts name a member: "accounts[1].email", or "email" at the top level.
    QString nameOf(std::string_view key) const;

private:
    // The member, or nullptr when it is missing; one of another type records the error.
    const Json *find(std::string_view key, bool (Json::*isWanted)() const noexcept, const char *wanted);

    const Json &m_value;
    QString m_where;
    QString m_error;
};

} // namespace tirvo::devbackend
