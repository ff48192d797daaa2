/*
 * Converts defaults values to and from JSON and renders them as text for people. Booleans,
 * integers, finite doubles, strings and arrays map straight onto JSON types, while data, dates and
 * non-finite doubles travel as one-key objects whose key starts with '$'. fromJSON starts a
 * depth-counted recursion through decode, which hands tagged objects to decodeTag; toJSON is the
 * mirror image and recurses through itself. Both directions share one test for what counts as a
 * tag, so a change to the tag format has to be made on both sides together. Content that either
 * side refuses raises DefaultsError.
 */
#include "platform/Foundation/DefaultsValue.h"

#include "platform/Foundation/TextEncoding.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>

namespace ferrovel::platform {

namespace {

using json = nlohmann::json;

DefaultsValue::Data decodeBase64(std::string_view text) {
    auto bytes = base64Decode(text);
    if (!bytes) throw DefaultsError("data is not valid base64");
    return std::move(*bytes);
}

// Returns the caller's own string, so the result lives only as long as the argument. Checking here
// makes bad text fail as a DefaultsError during conversion, not later as the JSON library's own
// exception when the tree is dumped.
const std::string& checkedText(const std::string& text) {
    if (!isValidUTF8(text)) throw DefaultsError("text is not valid UTF-8");
    return text;
}

// The size test must come before begin() is read, since an empty object has no first entry. {"$x":
// 1} counts as a tag, {"$x": 1, "y": 2} does not.
bool looksLikeTag(const json& object) {
    return object.is_object() && object.size() == 1 && !object.begin().key().empty() &&
           object.begin().key().front() == '$';
}

DefaultsValue decode(const json& value, int depth);

// depth is that of the dictionary itself; its entries are decoded one level deeper.
DefaultsValue::Dictionary decodeDictionary(const json& object, int depth) {
    DefaultsValue::Dictionary out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        out.emplace(it.key(), decode(it.value(), depth + 1));
    }
    return out;
}

// Requires an object that passed looksLikeTag, because the first entry is read without a check.
DefaultsValue decodeTag(const json& object, int depth) {
    const std::string& tag = object.begin().key();
    const json& payload = object.begin().value();
    if (tag == "$data") {
        if (!payload.is_string()) throw DefaultsError("$data payload is not a string");
        return DefaultsValue(decodeBase64(payload.get_ref<const std::string&>()));
    }
    if (tag == "$date") {
        // The parser stores non-negative integers as unsigned, and is_number_integer accepts both
        // forms, so the upper limit needs its own test: 9223372036854775807 passes,
        // 9223372036854775808 is refused.
        if (!payload.is_number_integer() || (payload.is_number_unsigned() && payload.get<uint64_t>() > INT64_MAX)) {
            throw DefaultsError("$date payload is not a 64-bit integer");
        }
        return DefaultsValue(DefaultsDate{payload.get<int64_t>()});
    }
    if (tag == "$double") {
        // A payload that is not a string compares unequal to all three words and ends at the
        // throw.
        if (payload == "nan") return DefaultsValue(std::numeric_limits<double>::quiet_NaN());
        if (payload == "inf") return DefaultsValue(std::numeric_limits<double>::infinity());
        if (payload == "-inf") return DefaultsValue(-std::numeric_limits<double>::infinity());
        throw DefaultsError("$double payload is not nan, inf or -inf");
    }
    if (tag == "$dict") {
        if (!payload.is_object()) throw DefaultsError("$dict payload is not an object");
        // Goes to decodeDictionary and not back through decode, so the inner object is not tested
        // for a tag again: {"$dict": {"$date": 5}} yields a dictionary with the key "$date", not a
        // date. The wrapper adds no nesting level.
        return DefaultsValue(decodeDictionary(payload, depth));
    }
    throw DefaultsError("unknown tag " + tag);
}

DefaultsValue decode(const json& value, int depth) {
    // Bounds the recursion. The outermost value has depth 0, so a value exactly at maxNestingDepth
    // is still accepted.
    if (depth > DefaultsValue::maxNestingDepth) throw DefaultsError("value nested too deeply");
    switch (value.type()) {
    case json::value_t::boolean:
        return DefaultsValue(value.get<bool>());
    case json::value_t::number_integer:
        return DefaultsValue(value.get<int64_t>());
    case json::value_t::number_unsigned: {
        const auto n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(INT64_MAX)) throw DefaultsError("integer does not fit in 64 signed bits");
        return DefaultsValue(static_cast<int64_t>(n));
    }
    case json::value_t::number_float:
        return DefaultsValue(value.get<double>());
    case json::value_t::string:
        return DefaultsValue(value.get<std::string>());
    case json::value_t::array: {
        DefaultsValue::Array out;
        out.reserve(value.size());
        for (const json& element : value) out.push_back(decode(element, depth + 1));
        return DefaultsValue(std::move(out));
    }
    case json::value_t::object:
        if (looksLikeTag(value)) return decodeTag(value, depth);
        return DefaultsValue(decodeDictionary(value, depth));
    // Null ends up here, so a null anywhere inside a value makes the whole decode throw.
    default:
        throw DefaultsError("value of JSON type " + std::string(value.type_name()) + " is not a defaults value");
    }
}

}  // namespace

// NaN and the limits are handled before the cast, because casting a double that int64_t cannot
// hold is undefined. In range, the fraction is dropped: 2.9 gives 2 and -2.9 gives -2.
int64_t defaultsIntegerReading(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// The as… readers match the stored kind exactly and convert nothing: an integer 1 yields nothing
// here.
std::optional<bool> DefaultsValue::asBool() const {
    if (const bool* v = std::get_if<bool>(&storage_)) return *v;
    return std::nullopt;
}

std::optional<int64_t> DefaultsValue::asInteger() const {
    if (const int64_t* v = std::get_if<int64_t>(&storage_)) return *v;
    return std::nullopt;
}

std::optional<double> DefaultsValue::asDouble() const {
    if (const double* v = std::get_if<double>(&storage_)) return *v;
    return std::nullopt;
}

std::optional<DefaultsDate> DefaultsValue::asDate() const {
    if (const DefaultsDate* v = std::get_if<DefaultsDate>(&storage_)) return *v;
    return std::nullopt;
}

nlohmann::json DefaultsValue::toJSON() const {
    switch (kind()) {
    case Kind::boolean:
        return json(std::get<bool>(storage_));
    case Kind::integer:
        return json(std::get<int64_t>(storage_));
    case Kind::real: {
        const double v = std::get<double>(storage_);
        // JSON has no literal for NaN or infinity, and the library would print them as null, which
        // decode rejects. The nested braces build an object with one key, not an array.
        if (std::isnan(v)) return json{{"$double", "nan"}};
        if (std::isinf(v)) return json{{"$double", v > 0 ? "inf" : "-inf"}};
        return json(v);  // the writer always prints a fraction or exponent for a float
    }
    case Kind::string:
        return json(checkedText(std::get<std::string>(storage_)));
    case Kind::data:
        return json{{"$data", base64Encode(std::get<Data>(storage_))}};
    case Kind::date:
        return json{{"$date", std::get<DefaultsDate>(storage_).millisecondsSince1970}};
    case Kind::array: {
        json out = json::array();
        for (const DefaultsValue& element : std::get<Array>(storage_)) out.push_back(element.toJSON());
        return out;
    }
    case Kind::dictionary: {
        json out = json::object();
        for (const auto& [key, element] : std::get<Dictionary>(storage_)) out[checkedText(key)] = element.toJSON();
        // A user's dictionary can itself look like a tag. {"$date": 5} is therefore written as
        // {"$dict": {"$date": 5}}; unwrapped, it would read back as a date.
        if (looksLikeTag(out)) return json{{"$dict", std::move(out)}};
        return out;
    }
    }
    return json();
}

DefaultsValue DefaultsValue::fromJSON(const nlohmann::json& value) { return decode(value, 0); }

// Goes through toJSON for doubles, so 1.0 prints as "1.0 (double)" and stays distinct from the
// integer 1. Strings and keys are dumped with invalid UTF-8 replaced, so text that toJSON refuses
// can still be shown.
std::string DefaultsValue::debugDescription() const {
    switch (kind()) {
    case Kind::boolean:
        return std::get<bool>(storage_) ? "true" : "false";
    case Kind::integer:
        return std::to_string(std::get<int64_t>(storage_));
    case Kind::real:
        return toJSON().dump() + " (double)";
    case Kind::string:
        return json(std::get<std::string>(storage_)).dump(-1, ' ', false, json::error_handler_t::replace);
    case Kind::data:
        return "<data " + std::to_string(std::get<Data>(storage_).size()) + " bytes>";
    case Kind::date:
        return "<date " + std::to_string(std::get<DefaultsDate>(storage_).millisecondsSince1970) + " ms>";
    case Kind::array: {
        std::string out = "[";
        for (const DefaultsValue& element : std::get<Array>(storage_)) {
            // A length above 1 means an element already follows the bracket, so a separator is
            // due.
            if (out.size() > 1) out += ", ";
            out += element.debugDescription();
        }
        return out + "]";
    }
    case Kind::dictionary: {
        std::string out = "{";
        for (const auto& [key, element] : std::get<Dictionary>(storage_)) {
            if (out.size() > 1) out += ", ";
            out += json(key).dump(-1, ' ', false, json::error_handler_t::replace) + ": " + element.debugDescription();
        }
        return out + "}";
    }
    }
    return "?";
}

// GoogleTest finds this by argument-dependent lookup when it prints a value, so it has to stay in
// the namespace of DefaultsValue.
void PrintTo(const DefaultsValue& value, std::ostream* os) { *os << value.debugDescription(); }

}  // namespace ferrovel::platform
