#pragma once
// The strict JSON reading shared by the mesh values: every key required, every value of its own type,
// no default substituted and no number written that JSON cannot carry.
#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace ferrovel::meshjson {

// The member under `key`; nlohmann's out_of_range error when it is missing or `object` is no object.
inline const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    if (!object.is_object())
        throw nlohmann::json::type_error::create(302, std::string("expected an object holding ") + key,
                                                 &object);
    return object.at(key);
}

inline std::string requiredString(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = member(object, key);
    if (!value.is_string())
        throw nlohmann::json::type_error::create(302, std::string(key) + " must be a string", &value);
    return value.get<std::string>();
}

// Any JSON number; booleans and strings are refused.
inline double requiredNumber(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = member(object, key);
    if (!value.is_number())
        throw nlohmann::json::type_error::create(302, std::string(key) + " must be a number", &value);
    return value.get<double>();
}

// A non-negative integer that fits 64 bits.
inline uint64_t requiredUnsigned(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = member(object, key);
    if (!value.is_number_unsigned())
        throw nlohmann::json::type_error::create(302, std::string(key) + " must be a non-negative integer",
                                                 &value);
    return value.get<uint64_t>();
}

// The number unchanged; a NaN or an infinity has no JSON form and is refused rather than written as null.
inline double finiteForJSON(double value, const char* key) {
    if (!std::isfinite(value))
        throw nlohmann::json::type_error::create(302, std::string(key) + " is not a finite number",
                                                 static_cast<const nlohmann::json*>(nullptr));
    return value;
}

}  // namespace ferrovel::meshjson
