#include "core/utils/json_fields.h"

#include "core/utils/errors.h"

#include <cmath>
#include <limits>

namespace tirvo::json {

namespace {

// Containers nested in one another; replies of this backend are a few levels deep.
constexpr int kMaxDepth = 64;

enum class Expected { Other, Number, Integer };

QString describe(const Json *v, Expected expected)
{
    if (!v)
        return QStringLiteral("it is missing");
    switch (v->type()) {
    case Json::value_t::null:
        return QStringLiteral("got null");
    case Json::value_t::string:
        return QStringLiteral("got a string");
    case Json::value_t::boolean:
        return QStringLiteral("got a boolean");
    case Json::value_t::number_float:
        if (expected == Expected::Integer)
            return QStringLiteral("got a number with a fraction or exponent");
        [[fallthrough]];
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        // A number where a number was wanted can only have been too large.
        return expected == Expected::Other ? QStringLiteral("got a number")
                                           : QStringLiteral("got a number out of range");
    case Json::value_t::array:
        return QStringLiteral("got an array");
    case Json::value_t::object:
        return QStringLiteral("got an object");
    default:
        return QStringLiteral("got an unexpected value");
    }
}

} // namespace

Json parseObject(std::string_view utf8)
{
    Json::parser_callback_t limitDepth = [](int depth, Json::parse_event_t, Json &) {
        if (depth >= kMaxDepth) // depth counts the containers around this one
            throw MalformedReplyError(QStringLiteral("JSON nested deeper than %1 levels").arg(kMaxDepth));
        return true;
    };
    Json value;
    try {
        value = Json::parse(utf8.begin(), utf8.end(), limitDepth);
    } catch (const Json::exception &e) {
        // nlohmann's own text quotes the input; the input may hold a token, so give the
        // position only.
        if (const auto *pe = dynamic_cast<const Json::parse_error *>(&e))
            throw MalformedReplyError(QStringLiteral("not valid JSON (at byte %1)").arg(pe->byte));
        throw MalformedReplyError(QStringLiteral("not valid JSON"));
    }
    if (!value.is_object())
        throw MalformedReplyError(QStringLiteral("the JSON value is not an object"));
    return value;
}

ObjectReader::ObjectReader(const Json &value, QString where)
    : m_object(value), m_where(std::move(where))
{
    if (!m_object.is_object()) {
        throw MalformedReplyError(
                (m_where.isEmpty() ? QStringLiteral("the reply") : m_where)
                + QStringLiteral(" must be an object, ") + describe(&m_object, Expected::Other));
    }
}

QString ObjectReader::nameOf(std::string_view key) const
{
    const QString k = QString::fromUtf8(key.data(), qsizetype(key.size()));
    return m_where.isEmpty() ? k : m_where + QLatin1Char('.') + k;
}

const Json *ObjectReader::find(std::string_view key) const
{
    const auto it = m_object.find(key);
    if (it == m_object.end() || it->is_null())
        return nullptr;
    return &*it;
}

void ObjectReader::mismatch(std::string_view key, const char *expected) const
{
    // Tell a missing key from an explicit null in the text.
    const auto it = m_object.find(key);
    const Json *actual = it == m_object.end() ? nullptr : &*it;
    const std::string_view wanted(expected);
    const Expected kind = wanted.find("integer") != std::string_view::npos ? Expected::Integer
            : wanted.find("number") != std::string_view::npos              ? Expected::Number
                                                                           : Expected::Other;
    throw MalformedReplyError(QStringLiteral("\"%1\" must be %2, %3")
                                      .arg(nameOf(key), QString::fromLatin1(expected),
                                           describe(actual, kind)));
}

qint64 ObjectReader::toInteger(std::string_view key, const Json &v, bool truncate,
                               const char *expected) const
{
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<qint64>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= std::uint64_t(std::numeric_limits<qint64>::max()))
            return qint64(u);
        mismatch(key, expected);
    }
    if (v.is_number_float() && truncate) {
        const double d = std::trunc(v.get<double>());
        // 2^63 is exactly representable; anything at or above it does not fit.
        if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return qint64(d);
    }
    mismatch(key, expected);
}

QString ObjectReader::requiredString(std::string_view key) const
{
    const Json *v = find(key);
    if (!v || !v->is_string())
        mismatch(key, "a string");
    return QString::fromStdString(v->get_ref<const std::string &>());
}

std::optional<QString> ObjectReader::optionalString(std::string_view key) const
{
    const Json *v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        mismatch(key, "a string or null");
    return QString::fromStdString(v->get_ref<const std::string &>());
}

qint64 ObjectReader::requiredInteger(std::string_view key) const
{
    const Json *v = find(key);
    if (!v || !v->is_number())
        mismatch(key, "an integer");
    return toInteger(key, *v, false, "an integer");
}

std::optional<qint64> ObjectReader::optionalInteger(std::string_view key) const
{
    const Json *v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->is_number())
        mismatch(key, "an integer or null");
    return toInteger(key, *v, false, "an integer or null");
}

qint64 ObjectReader::requiredTruncatedNumber(std::string_view key) const
{
    const Json *v = find(key);
    if (!v || !v->is_number())
        mismatch(key, "a number");
    return toInteger(key, *v, true, "a number");
}

std::optional<qint64> ObjectReader::optionalTruncatedNumber(std::string_view key) const
{
    const Json *v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->is_number())
        mismatch(key, "a number or null");
    return toInteger(key, *v, true, "a number or null");
}

std::optional<bool> ObjectReader::optionalBool(std::string_view key) const
{
    const Json *v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean())
        mismatch(key, "a boolean or null");
    return v->get<bool>();
}

void ObjectReader::checkOptionalNumber(std::string_view key) const
{
    const Json *v = find(key);
    if (v && !v->is_number())
        mismatch(key, "a number or null");
}

const Json *ObjectReader::optionalArray(std::string_view key) const
{
    const Json *v = find(key);
    if (v && !v->is_array())
        mismatch(key, "an array or null");
    return v;
}

} // namespace tirvo::json
