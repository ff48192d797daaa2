#include "FerrovelPreLogin/Wire/PreLoginWire.h"

#include <cmath>
#include <limits>

namespace ferrovel::PreLoginWire {

namespace {

std::string joined(const std::string& path, const std::string& description) {
    return path.empty() ? description : path + ": " + description;
}

// An integral JSON number as an int64 when it is one and fits; none otherwise.
std::optional<int64_t> integralValue(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return static_cast<int64_t>(n);
    }
    if (value.is_number_integer())
        return value.get<int64_t>();
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2e18 || d > 9.2e18)
        return std::nullopt;
    return static_cast<int64_t>(d);
}

}  // namespace

DecodeError::DecodeError(Kind kind, std::string codingPath, std::string description)
    : std::runtime_error(joined(codingPath, description)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      description_(std::move(description)) {}

std::string Node::childPath(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void Node::fail(DecodeError::Kind kind, const std::string& description) const {
    throw DecodeError(kind, path_, description);
}

void Node::mismatch(const char* expected) const {
    fail(DecodeError::Kind::typeMismatch,
         std::string("Expected to decode ") + expected + " but found " + value_->type_name() + " instead.");
}

const nlohmann::json& Node::object() const {
    if (!value_->is_object())
        mismatch("an object");
    return *value_;
}

Node Node::required(std::string_view key) const {
    const auto& members = object();
    const auto it = members.find(key);
    if (it == members.end())
        throw DecodeError(DecodeError::Kind::keyNotFound, path_,
                          "No value associated with key \"" + std::string(key) + "\".");
    if (it->is_null())
        throw DecodeError(DecodeError::Kind::valueNotFound, childPath(key),
                          "Expected a value but found null instead.");
    return Node(*it, childPath(key));
}

std::optional<Node> Node::optional(std::string_view key) const {
    const auto& members = object();
    const auto it = members.find(key);
    if (it == members.end() || it->is_null())
        return std::nullopt;
    return Node(*it, childPath(key));
}

std::string Node::string() const {
    if (!value_->is_string())
        mismatch("a string");
    return value_->get<std::string>();
}

bool Node::boolean() const {
    if (!value_->is_boolean())
        mismatch("a Boolean");
    return value_->get<bool>();
}

int32_t Node::int32() const {
    if (!value_->is_number())
        mismatch("a 32-bit integer");
    const auto n = integralValue(*value_);
    if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max())
        fail(DecodeError::Kind::dataCorrupted, "The number does not fit a 32-bit integer.");
    return static_cast<int32_t>(*n);
}

double Node::date() const {
    if (!value_->is_number())
        mismatch("a date (a number of seconds since 1970)");
    return value_->get<double>();
}

Bytes Node::bytes() const {
    if (!value_->is_array())
        mismatch("an array of bytes");
    Bytes out;
    out.reserve(value_->size());
    for (size_t i = 0; i < value_->size(); ++i) {
        const Node element((*value_)[i], path_ + "[" + std::to_string(i) + "]");
        if (!element.json().is_number())
            element.mismatch("a byte");
        const auto n = integralValue(element.json());
        if (!n || *n < 0 || *n > 255)
            element.fail(DecodeError::Kind::dataCorrupted, "The number does not fit a byte (0 to 255).");
        out.push_back(static_cast<uint8_t>(*n));
    }
    return out;
}

std::vector<Node> Node::elements() const {
    if (!value_->is_array())
        mismatch("an array");
    std::vector<Node> out;
    out.reserve(value_->size());
    for (size_t i = 0; i < value_->size(); ++i)
        out.emplace_back((*value_)[i], path_ + "[" + std::to_string(i) + "]");
    return out;
}

std::string Node::caseKey(const std::vector<std::string_view>& cases) const {
    const auto& members = object();
    std::optional<std::string_view> found;
    size_t count = 0;
    for (const auto& name : cases) {
        if (members.contains(name)) {
            found = name;
            ++count;
        }
    }
    if (count != 1)
        fail(DecodeError::Kind::typeMismatch, std::string(oneKeyDescription));
    return std::string(*found);
}

nlohmann::json date(double secondsSince1970) {
    if (!std::isfinite(secondsSince1970))
        throw std::invalid_argument("a date must be a finite number of seconds");
    return secondsSince1970;
}

nlohmann::json bytes(ByteView value) {
    nlohmann::json out = nlohmann::json::array();
    for (uint8_t b : value)
        out.push_back(b);
    return out;
}

Bytes encode(const nlohmann::json& document) {
    const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return Bytes(text.begin(), text.end());
}

nlohmann::json parse(ByteView bytes) {
    nlohmann::json document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded())
        throw DecodeError(DecodeError::Kind::dataCorrupted, "", "The data is not valid JSON.");
    return document;
}

}  // namespace ferrovel::PreLoginWire
