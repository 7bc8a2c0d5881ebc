/*
 * Looks up one key of a JSON object and returns its value only when the type fits; member() folds
 * a missing key and a null into one null pointer for most of the readers.
 */
#include "protocol/json_members.h"

#include <limits>

namespace tirvo::json {

const Json *member(const Json &value, std::string_view key)
{
    if (!value.is_object())
        return nullptr;
    const auto it = value.find(key);
    return it == value.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const Json &value, std::string_view key)
{
    const Json *v = member(value, key);
    if (!v || !v->is_string())
        return std::nullopt;
    return v->get_ref<const std::string &>();
}

std::optional<bool> boolMember(const Json &value, std::string_view key)
{
    const Json *v = member(value, key);
    if (!v || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}

std::optional<bool> optionalBoolMember(const Json &value, std::string_view key, bool fallback)
{
    if (!value.is_object())
        return std::nullopt;
    // Looked up here and not through member(), which would make null seem missing:
    // {"killSwitch":null} yields nothing, while {} yields the fallback.
    const auto it = value.find(key);
    if (it == value.end())
        return fallback;
    if (!it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

std::optional<qint64> integerMember(const Json &value, std::string_view key)
{
    const Json *v = member(value, key);
    if (!v || !v->is_number_integer())
        return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        // The parser stores non-negative integers as unsigned, so 9223372036854775808, one past
        // the signed maximum, would turn negative in the cast below.
        if (u > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(u);
    }
    return v->get<qint64>();
}

} // namespace tirvo::json
