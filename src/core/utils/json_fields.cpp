/*
 * Parses JSON text that must be one object and reads typed values out of it, reporting failures as
 * exceptions. The parser's events pass through a filter that limits nesting and sends them on to a
 * document builder. If an array key is given, the elements of that array go to a callback one at a
 * time instead of into the document. The result can then be wrapped in a reader that looks up a
 * key, checks the type of its value and raises an error naming the key when it does not fit.
 */
#include "core/utils/json_fields.h"

#include "core/utils/errors.h"

#include <cmath>
#include <limits>

namespace tirvo::json {

namespace {

// Containers nested in one another; replies of this backend are a few levels deep.
constexpr int kMaxDepth = 64;

// What the caller wanted, as far as it changes the wording for a number that was found but not
// accepted.
enum class Expected { Other, Number, Integer };

// A null pointer stands for a missing key. The text names the type found and leaves out the value,
// so reply contents do not reach the error message.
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
        // The parser stores 1.0 and 1e3 as floats, so both are reported this way where an integer
        // was wanted.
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

// Builds the document as nlohmann's own parser does, refusing containers nested past
// kMaxDepth (a parser callback would do the same at many times the cost: on a long server
// list it made reading the reply seventeen times slower). With an `arrayKey`, the array
// under that key of the outermost object is not built: its elements are built one at a time
// and handed over.
class StreamingReader
{
public:
    // The outer builder writes straight into `result`, and the callbacks are held by reference, so
    // all three must outlive the reader.
    StreamingReader(Json &result, std::optional<std::string_view> arrayKey, const std::function<void()> &onArray,
                    const std::function<void(Json &&)> &onElement)
        : m_result(result), m_outer(result), m_arrayKey(arrayKey), m_onArray(onArray), m_onElement(onElement)
    {
    }

    bool null() { return value(Json(nullptr), [](auto &dom) { return dom.null(); }); }
    bool boolean(bool v) { return value(Json(v), [v](auto &dom) { return dom.boolean(v); }); }
    bool number_integer(Json::number_integer_t v)
    {
        return value(Json(v), [v](auto &dom) { return dom.number_integer(v); });
    }
    bool number_unsigned(Json::number_unsigned_t v)
    {
        return value(Json(v), [v](auto &dom) { return dom.number_unsigned(v); });
    }
    bool number_float(Json::number_float_t v, const Json::string_t &text)
    {
        return value(Json(v), [v, &text](auto &dom) { return dom.number_float(v, text); });
    }
    // `plain` gets a copy of the string, which leaves `v` intact for the builder.
    bool string(Json::string_t &v)
    {
        return value(Json(v), [&v](auto &dom) { return dom.string(v); });
    }
    bool binary(Json::binary_t &v)
    {
        return value(Json::binary(v), [&v](auto &dom) { return dom.binary(v); });
    }
    // Depth 1 is directly inside the outermost object, so a key of the same name further down is
    // treated like any other.
    bool key(Json::string_t &k)
    {
        if (m_depth == 1 && m_arrayKey && k == *m_arrayKey) {
            m_pendingKey = k; // kept back until its value shows whether it is the array
            return true;
        }
        return target().key(k);
    }
    // The order matters: `enter()` counts this object first, since `beginElement()` goes by the
    // new depth, and `target()` must see the element builder that call may have set up.
    bool start_object(std::size_t size)
    {
        enter();
        flushPendingKey();
        beginElement();
        return target().start_object(size);
    }
    bool start_array(std::size_t size)
    {
        enter();
        // The outer builder hears of neither the key nor the array. If the key occurs twice with
        // an array, `onArray` runs again before the second array's elements.
        if (m_pendingKey && m_depth == 2) {
            m_pendingKey.reset();
            m_inArray = true;
            m_result.erase(std::string(*m_arrayKey)); // an earlier member of that name is replaced
            m_onArray();
            return true;
        }
        flushPendingKey();
        beginElement();
        return target().start_array(size);
    }
    bool end_object() { return end([](auto &dom) { return dom.end_object(); }); }
    bool end_array()
    {
        // Containers inside the streamed array sit at depth 3 or more, so an array closing at
        // depth 2 is the streamed one. Its start was not forwarded, and forwarding its end would
        // unbalance the outer builder.
        if (m_inArray && m_depth == 2) {
            m_inArray = false;
            --m_depth;
            return true;
        }
        return end([](auto &dom) { return dom.end_array(); });
    }
    // The outer builder throws for this, even when the error lies inside an element; `read()`
    // turns that into InvalidJsonError.
    template<class Exception>
    bool parse_error(std::size_t position, const std::string &token, const Exception &e)
    {
        return m_outer.parse_error(position, token, e);
    }

private:
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

    Dom &target() { return m_element ? *m_element : m_outer; }

    // Counts the container before testing, so the 64th level is accepted and the 65th refused. The
    // streamed array counts as a level too.
    void enter()
    {
        if (++m_depth > kMaxDepth)
            throw InvalidJsonError(QStringLiteral("JSON nested deeper than %1 levels").arg(kMaxDepth));
    }

    // Runs once the value proves not to be the array: for a null under the array key, the outer
    // builder gets the key here and then the null, so the member stays in the object.
    void flushPendingKey()
    {
        if (m_pendingKey) {
            m_outer.key(*m_pendingKey);
            m_pendingKey.reset();
        }
    }

    // A container that is an element of the streamed array starts a document of its own.
    void beginElement()
    {
        // The outermost object is level 1 and the streamed array level 2, so its container
        // elements open at 3. Deeper ones go to the builder already running. The value is reset
        // first because the previous element was moved out of it.
        if (m_inArray && m_depth == 3 && !m_element) {
            m_elementValue = Json();
            m_element.emplace(m_elementValue, true);
        }
    }

    // Handles scalars. Directly inside the streamed array, `plain` is the finished element;
    // elsewhere it is dropped and the event goes to the current builder.
    template<class Forward>
    bool value(Json &&plain, Forward forward)
    {
        flushPendingKey();
        if (m_inArray && m_depth == 2) {
            m_onElement(std::move(plain));
            return true;
        }
        return forward(target());
    }

    // The closing event must reach the element's builder before that is discarded. The element is
    // then complete and is moved to the callback, while the depth still includes it.
    template<class Forward>
    bool end(Forward forward)
    {
        const bool ok = forward(target());
        if (m_element && m_depth == 3) {
            m_element.reset();
            m_onElement(std::move(m_elementValue));
        }
        --m_depth;
        return ok;
    }

    Json &m_result;
    Dom m_outer;
    std::optional<Dom> m_element;
    Json m_elementValue;
    std::optional<std::string_view> m_arrayKey;
    const std::function<void()> &m_onArray;
    const std::function<void(Json &&)> &m_onElement;
    std::optional<std::string> m_pendingKey;
    // Stays true inside the elements as well, which is why it is tested together with the depth.
    bool m_inArray = false;
    // Number of open containers. In {"a":[{"b":1},7]} with array key "a", the object {"b":1} is
    // built at depth 3, and 7 is handed over at depth 2.
    int m_depth = 0;
};

// Elements are handed over while parsing goes on, so a syntax error after the array surfaces when
// the callbacks have already run. A caller that needs all or nothing must hold the elements back
// until this returns.
Json read(std::string_view utf8, std::optional<std::string_view> arrayKey, const std::function<void()> &onArray,
          const std::function<void(Json &&)> &onElement)
{
    Json value;
    try {
        StreamingReader reader(value, arrayKey, onArray, onElement);
        // The returned flag can be ignored because syntax errors arrive as exceptions. Text after
        // the first JSON value is such an error too.
        Json::sax_parse(utf8.begin(), utf8.end(), &reader);
    } catch (const Json::exception &e) {
        // nlohmann's own text quotes the input; the input may hold a token, so give the
        // position only.
        if (const auto *pe = dynamic_cast<const Json::parse_error *>(&e))
            throw InvalidJsonError(QStringLiteral("not valid JSON (at byte %1)").arg(pe->byte));
        throw InvalidJsonError(QStringLiteral("not valid JSON"));
    }
    if (!value.is_object())
        throw InvalidJsonError(QStringLiteral("the JSON value is not an object"));
    return value;
}

} // namespace

// Without an array key no key is held back and streaming does not start, so the empty callbacks
// are not called.
Json parseObject(std::string_view utf8)
{
    return read(utf8, std::nullopt, {}, {});
}

// Keeps a reference to `value`, which must outlive the reader; a temporary would leave it
// dangling.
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
    return member(m_object, key);
}

void ObjectReader::mismatch(std::string_view key, const char *expected) const
{
    // Tell a missing key from an explicit null in the text.
    const auto it = m_object.find(key);
    const Json *actual = it == m_object.end() ? nullptr : &*it;
    const std::string_view wanted(expected);
    // The kind is read from the wording of `expected`, so "an integer or null" counts as Integer.
    // Rewording those texts can change what the error says was found.
    const Expected kind = wanted.find("integer") != std::string_view::npos ? Expected::Integer
            : wanted.find("number") != std::string_view::npos              ? Expected::Number
                                                                           : Expected::Other;
    throw MalformedReplyError(QStringLiteral("\"%1\" must be %2, %3")
                                      .arg(nameOf(key), QString::fromLatin1(expected),
                                           describe(actual, kind)));
}

// Accepts signed values as they are, unsigned ones up to the qint64 maximum, and floats only with
// `truncate`, where -3.7 gives -3. The rest raises the mismatch error.
qint64 ObjectReader::toInteger(std::string_view key, const Json &v, bool truncate,
                               const char *expected) const
{
    // `is_number_integer()` is true for unsigned values too; they need the range check below.
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<qint64>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= std::uint64_t(std::numeric_limits<qint64>::max()))
            return qint64(u);
        mismatch(key, expected);
    }
    if (v.is_number_float() && truncate) {
        // The range is tested before the cast, since converting a double that does not fit is
        // undefined behaviour.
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

// Only a missing key or null gives an empty optional; a value of another type raises an error, and
// "" comes back as an empty string.
std::optional<QString> ObjectReader::optionalString(std::string_view key) const
{
    const Json *v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        mismatch(key, "a string or null");
    return QString::fromStdString(v->get_ref<const std::string &>());
}

// Floats pass the first test and are refused in `toInteger()`, which gives them the more exact
// error text.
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

// Numbers and strings are not converted, so 1 and "true" raise an error.
std::optional<bool> ObjectReader::optionalBool(std::string_view key) const
{
    const Json *v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean())
        mismatch(key, "a boolean or null");
    return v->get<bool>();
}

// Tests the type but not the range: 1e300 passes here, while `optionalTruncatedNumber()` would
// refuse it.
void ObjectReader::checkOptionalNumber(std::string_view key) const
{
    const Json *v = find(key);
    if (v && !v->is_number())
        mismatch(key, "a number or null");
}

// The pointer leads into the wrapped JSON value and lives no longer than that. An empty array
// gives a pointer, not nullptr.
const Json *ObjectReader::optionalArray(std::string_view key) const
{
    const Json *v = find(key);
    if (v && !v->is_array())
        mismatch(key, "an array or null");
    return v;
}

Json parseObjectStreaming(std::string_view utf8, std::string_view arrayKey, const std::function<void()> &onArray,
                          const std::function<void(Json &&element)> &onElement)
{
    return read(utf8, arrayKey, onArray, onElement);
}

} // namespace tirvo::json
