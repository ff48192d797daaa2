#pragma once
// The JSON conventions of every pre-login document: one compact object; dates as seconds since 1970
// (doubles, fraction kept); byte arrays as arrays of integers 0 to 255; optional fields left out and
// a null read as absent; unknown keys ignored at every level; a required field never defaulted.
//
// A document that does not decode throws PreLoginWire::DecodeError naming the first failing key
// (its path from the top of the document) and what was wrong with it, never a value it held: a
// password or a key must not reach a log through an error text.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "FerrovelCore/Bytes.h"

namespace ferrovel::PreLoginWire {

class DecodeError : public std::runtime_error {
public:
    enum class Kind {
        dataCorrupted,  // not JSON, or a value out of its field's range
        keyNotFound,    // a required key is missing
        valueNotFound,  // a required key holds null
        typeMismatch,   // a value of another JSON type, or not exactly one case key
    };
    DecodeError(Kind kind, std::string codingPath, std::string description);
    Kind kind() const { return kind_; }
    // The keys and indices that led to the problem, "enroll._0.peers[1].fingerprint"; empty for
    // the top of the document.
    const std::string& codingPath() const { return codingPath_; }
    const std::string& description() const { return description_; }

private:
    Kind kind_;
    std::string codingPath_;
    std::string description_;
};

// What the one-key rule of a case-keyed enumeration reports.
inline constexpr std::string_view oneKeyDescription = "Invalid number of keys found, expected one.";

// One value of a document being read, with the path that led to it.
class Node {
public:
    explicit Node(const nlohmann::json& value, std::string path = {})
        : value_(&value), path_(std::move(path)) {}

    const nlohmann::json& json() const { return *value_; }
    const std::string& path() const { return path_; }

    // The member under key: missing is keyNotFound, null valueNotFound; this must be an object.
    Node required(std::string_view key) const;
    // The member under key, none when missing or null; this must be an object.
    std::optional<Node> optional(std::string_view key) const;

    std::string string() const;
    bool boolean() const;
    int32_t int32() const;
    // Seconds since 1970; any JSON number.
    double date() const;
    // An array of integers 0 to 255.
    Bytes bytes() const;
    // The elements of an array.
    std::vector<Node> elements() const;
    // Checks that this is an object (a case's value, say) and answers it.
    const nlohmann::json& object() const;

    // The one key of a case-keyed enumeration that names one of the cases; every other key is
    // ignored. typeMismatch with oneKeyDescription unless exactly one is present.
    std::string caseKey(const std::vector<std::string_view>& cases) const;

    [[noreturn]] void fail(DecodeError::Kind kind, const std::string& description) const;

private:
    std::string childPath(std::string_view key) const;
    [[noreturn]] void mismatch(const char* expected) const;

    const nlohmann::json* value_;
    std::string path_;
};

// Writing the conventions' values.
nlohmann::json date(double secondsSince1970);  // throws std::invalid_argument for NaN or infinity
nlohmann::json bytes(ByteView value);

// Compact UTF-8 JSON text of a document. Throws nlohmann::json::type_error for a string that is not
// UTF-8.
Bytes encode(const nlohmann::json& document);
// The document in the bytes; DecodeError (dataCorrupted) when they are not one JSON value.
nlohmann::json parse(ByteView bytes);

// A record's JSON text: T has `nlohmann::json toJSON() const`.
template <typename T>
Bytes encode(const T& value) {
    return encode(value.toJSON());
}
// A record from JSON text: T has `static T fromJSON(const Node&)`. Throws DecodeError.
template <typename T>
T decode(ByteView bytes) {
    const nlohmann::json document = parse(bytes);
    return T::fromJSON(Node(document));
}

}  // namespace ferrovel::PreLoginWire
