#pragma once

#include "core/utils/errors.h"
// The lenient member reads (json::member and the like) live with the helper's protocol.
#include "protocol/json_members.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <functional>
#include <optional>
#include <string_view>

namespace tirvo::json {

// Parses text that must hold exactly one JSON object. Invalid UTF-8, invalid JSON, any
// other JSON value and absurd nesting all raise MalformedReplyError.
Json parseObject(std::string_view utf8);

// Text that is no JSON object (or nested past the limit): what parseObject and
// parseObjectStreaming raise themselves, as opposed to a record that does not read.
class InvalidJsonError : public MalformedReplyError
{
public:
    using MalformedReplyError::MalformedReplyError;
};

// As parseObject, for an object whose member `arrayKey` may be a long array: that array is
// never built. `onArray` is called where it begins, then `onElement` with each element as a
// document of its own, in order. The object is returned without that member; a member of
// that name that is no array stays in it. Exceptions from the callbacks pass through.
Json parseObjectStreaming(std::string_view utf8, std::string_view arrayKey, const std::function<void()> &onArray,
                          const std::function<void(Json &&element)> &onElement);

// Typed, checked access to the keys of one decoded JSON object. Every mismatch raises
// MalformedReplyError naming the key (with `where` in front, e.g. "servers[2]") and what
// was found instead. Keys that are missing and keys holding null read the same.
class ObjectReader
{
public:
    // `where` names the object in error texts; empty for the top-level object.
    ObjectReader(const Json &value, QString where = {});

    QString requiredString(std::string_view key) const;
    std::optional<QString> optionalString(std::string_view key) const;

    // An integer is a JSON number written without fraction or exponent.
    qint64 requiredInteger(std::string_view key) const;
    std::optional<qint64> optionalInteger(std::string_view key) const;

    // Any JSON number, with a fraction cut off toward zero.
    qint64 requiredTruncatedNumber(std::string_view key) const;
    std::optional<qint64> optionalTruncatedNumber(std::string_view key) const;

    std::optional<bool> optionalBool(std::string_view key) const;

    // The array, or nullptr when missing or null.
    const Json *optionalArray(std::string_view key) const;

    // Keys whose value is checked but not kept.
    void checkOptionalString(std::string_view key) const { (void)optionalString(key); }
    void checkOptionalNumber(std::string_view key) const;

    // The name of a member in error texts, e.g. `servers[2].id`.
    QString nameOf(std::string_view key) const;

private:
    const Json *find(std::string_view key) const; // nullptr when missing or null
    [[noreturn]] void mismatch(std::string_view key, const char *expected) const;
    qint64 toInteger(std::string_view key, const Json &v, bool truncate,
                     const char *expected) const;

    const Json &m_object;
    QString m_where;
};

} // namespace tirvo::json
