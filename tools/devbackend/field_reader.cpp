/*
 * Turns members of a parsed JSON object into Qt and C++ values, substituting a fallback for
 * whatever is missing or unusable. The typed reads go through find(), which looks the member up,
 * checks its type and reports a mismatch to fail(). Errors gather in m_error, so a caller can read
 * a run of fields and check once at the end. The reader keeps only a reference to the JSON value,
 * which must outlive it.
 */
#include "devbackend/field_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace tirvo::devbackend {

namespace {

const Json &emptyArray()
{
    // Static because array() hands out a reference, which must stay valid after the call returns.
    static const Json empty = Json::array();
    return empty;
}

} // namespace

FieldReader::FieldReader(const Json &value, QString where) : m_value(value), m_where(std::move(where))
{
    if (!m_value.is_object()) {
        m_error = (m_where.isEmpty() ? QStringLiteral("the body") : m_where) + QStringLiteral(" must be an object, not ")
                + QString::fromLatin1(m_value.type_name());
    }
}

QString FieldReader::nameOf(std::string_view key) const
{
    const QString name = QString::fromUtf8(key.data(), qsizetype(key.size()));
    return m_where.isEmpty() ? name : m_where + u'.' + name;
}

void FieldReader::fail(std::string_view key, const QString &problem)
{
    // The earliest error wins: after "the body must be an object, not array", a later "is
    // required" changes nothing.
    if (m_error.isEmpty())
        m_error = nameOf(key) + u' ' + problem;
}

bool FieldReader::has(std::string_view key) const
{
    return m_value.is_object() && m_value.find(std::string(key)) != m_value.end();
}

const Json *FieldReader::find(std::string_view key, bool (Json::*isWanted)() const noexcept, const char *wanted)
{
    if (!m_value.is_object())
        return nullptr;
    const auto it = m_value.find(std::string(key));
    if (it == m_value.end())
        return nullptr;
    if (!((*it).*isWanted)()) {
        fail(key, QStringLiteral("must be %1, not %2").arg(QLatin1StringView(wanted), QLatin1StringView(it->type_name())));
        return nullptr;
    }
    return &*it;
}

QString FieldReader::string(std::string_view key, const QString &fallback)
{
    const Json *v = find(key, &Json::is_string, "a string");
    return v ? QString::fromStdString(v->get_ref<const std::string &>()) : fallback;
}

QString FieldReader::requiredString(std::string_view key)
{
    // string() gives an empty result for a missing member and for a wrong type alike, so presence
    // is checked apart. For a number, find() has already recorded the type error, and "must not be
    // empty" is then dropped by fail().
    const bool present = has(key);
    const QString value = string(key).trimmed();
    if (!present)
        fail(key, QStringLiteral("is required"));
    else if (value.isEmpty())
        fail(key, QStringLiteral("must not be empty"));
    return value;
}

bool FieldReader::boolean(std::string_view key, bool fallback)
{
    const Json *v = find(key, &Json::is_boolean, "true or false");
    return v ? v->get<bool>() : fallback;
}

// Bounds are inclusive. With min -5 and max 10, an unsigned 3 is compared against 0 and 10, since
// casting -5 to unsigned would give a huge lower bound; a negative max rejects every unsigned
// value.
qint64 FieldReader::integer(std::string_view key, qint64 fallback, qint64 min, qint64 max)
{
    const Json *v = find(key, &Json::is_number_integer, "an integer");
    if (!v)
        return fallback;
    // Unsigned JSON integers may lie beyond what a signed read could hold.
    const bool inRange = v->is_number_unsigned()
            ? v->get<std::uint64_t>() >= std::uint64_t(std::max<qint64>(min, 0)) && max >= 0
                    && v->get<std::uint64_t>() <= std::uint64_t(max)
            : v->get<std::int64_t>() >= min && v->get<std::int64_t>() <= max;
    if (!inRange) {
        fail(key, QStringLiteral("must be between %1 and %2").arg(min).arg(max));
        return fallback;
    }
    // The range check has already held the value to at most max, so the unsigned cast cannot
    // overflow.
    return v->is_number_unsigned() ? qint64(v->get<std::uint64_t>()) : qint64(v->get<std::int64_t>());
}

double FieldReader::number(std::string_view key, double fallback)
{
    const Json *v = find(key, &Json::is_number, "a number");
    if (!v)
        return fallback;
    const double value = v->get<double>();
    if (!std::isfinite(value)) {
        fail(key, QStringLiteral("must be a finite number"));
        return fallback;
    }
    return value;
}

const Json &FieldReader::array(std::string_view key)
{
    const Json *v = find(key, &Json::is_array, "an array");
    return v ? *v : emptyArray();
}

} // namespace tirvo::devbackend
