#pragma once
#include <compare>
#include <iosfwd>
#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ferrovel::platform {

// A value that cannot be stored, or stored text that does not decode.
class DefaultsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A point in time as milliseconds since 1970 (UTC). A type of its own so a date never reads back
// as a plain integer.
struct DefaultsDate {
    int64_t millisecondsSince1970 = 0;
    auto operator<=>(const DefaultsDate&) const = default;
};

// One value of the defaults database. The kind is kept exactly: a Boolean stays a Boolean (it is
// never an integer 1), an integer stays an integer, a double stays a double, data and dates are
// their own kinds.
class DefaultsValue {
public:
    enum class Kind { boolean, integer, real, string, data, date, array, dictionary };
    using Data = std::vector<uint8_t>;
    using Array = std::vector<DefaultsValue>;
    using Dictionary = std::map<std::string, DefaultsValue>;

    DefaultsValue() : storage_(false) {}
    DefaultsValue(bool value) : storage_(value) {}  // NOLINT(google-explicit-constructor)
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    DefaultsValue(T value) : storage_(toInt64(value)) {}  // NOLINT(google-explicit-constructor)
    DefaultsValue(double value) : storage_(value) {}      // NOLINT(google-explicit-constructor)
    DefaultsValue(float value) : storage_(static_cast<double>(value)) {}  // NOLINT
    DefaultsValue(std::string value) : storage_(std::move(value)) {}      // NOLINT
    DefaultsValue(std::string_view value) : storage_(std::string(value)) {}  // NOLINT
    // Without this a string literal would silently become a Boolean.
    DefaultsValue(const char* value) : storage_(std::string(value)) {}  // NOLINT
    DefaultsValue(Data value) : storage_(std::move(value)) {}           // NOLINT
    DefaultsValue(DefaultsDate value) : storage_(value) {}              // NOLINT
    DefaultsValue(Array value) : storage_(std::move(value)) {}          // NOLINT
    DefaultsValue(Dictionary value) : storage_(std::move(value)) {}     // NOLINT

    Kind kind() const { return static_cast<Kind>(storage_.index()); }

    // Exact-kind accessors: nothing (or null) unless the value is of that kind.
    std::optional<bool> asBool() const;
    std::optional<int64_t> asInteger() const;
    std::optional<double> asDouble() const;
    std::optional<DefaultsDate> asDate() const;
    const std::string* asString() const { return std::get_if<std::string>(&storage_); }
    const Data* asData() const { return std::get_if<Data>(&storage_); }
    const Array* asArray() const { return std::get_if<Array>(&storage_); }
    const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&storage_); }

    // Equal when of the same kind and equal content (a Boolean true never equals the integer 1;
    // doubles compare as numbers, so NaN equals nothing).
    bool operator==(const DefaultsValue& other) const { return storage_ == other.storage_; }

    // The JSON form kept on disk. Booleans, integers, finite doubles, strings and arrays are plain
    // JSON; a double is always written with a fraction or exponent so it reads back as a double.
    // Other kinds are one-member objects whose member name starts with "$":
    //   {"$data": "<base64>"}, {"$date": <ms since 1970>}, {"$double": "nan" | "inf" | "-inf"}.
    // A dictionary is a plain object unless it would itself look like such a tag (exactly one
    // member whose name starts with "$"); then it is wrapped as {"$dict": {...}}.
    // Throws DefaultsError for text (a string or a dictionary key) that is not valid UTF-8.
    nlohmann::json toJSON() const;
    // The inverse of toJSON. Throws DefaultsError for anything toJSON never writes: null, an
    // integer outside int64, an unknown tag, bad base64, nesting deeper than maxNestingDepth.
    static DefaultsValue fromJSON(const nlohmann::json& json);

    static constexpr int maxNestingDepth = 64;

    // A short description for logs and test failures, e.g. `true`, `12`, `"text"`, `<data 4 bytes>`.
    std::string debugDescription() const;

private:
    template <std::integral T>
    static int64_t toInt64(T value) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
            if (value > static_cast<T>(INT64_MAX)) throw DefaultsError("integer does not fit in 64 signed bits");
        }
        return static_cast<int64_t>(value);
    }

    std::variant<bool, int64_t, double, std::string, Data, DefaultsDate, Array, Dictionary> storage_;
};

void PrintTo(const DefaultsValue& value, std::ostream* os);

// How the database reads a double as an integer: truncated toward zero, saturated at the int64
// limits, NaN as 0. Code that writes a number the way a stored integer would read uses it too.
int64_t defaultsIntegerReading(double value);

}  // namespace ferrovel::platform
