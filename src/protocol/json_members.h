#pragma once

#include <nlohmann/json.hpp>

#include <QtGlobal>

#include <optional>
#include <string>
#include <string_view>

namespace tirvo::json {

using Json = nlohmann::json;

// Lenient reads for peers whose messages are taken field by field rather than refused whole
// (the tunnel helper's messages and records): a member that is missing, null or of another
// type reads as absent. None of these throws, whatever `value` holds, an object or not.
const Json *member(const Json &value, std::string_view key);
std::optional<std::string> stringMember(const Json &value, std::string_view key);
std::optional<bool> boolMember(const Json &value, std::string_view key);
// A member that may be left out, and must be a JSON boolean where it is given: `fallback`
// when it is missing, nothing when it is of another type (null included). For a request's
// switches whose absence means less protection, where a mistyped one must be refused rather
// than read as left out.
std::optional<bool> optionalBoolMember(const Json &value, std::string_view key, bool fallback);
// A JSON integer that fits in 64 signed bits.
std::optional<qint64> integerMember(const Json &value, std::string_view key);

} // namespace tirvo::json
