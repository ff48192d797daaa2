#pragma once
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/Foundation/ThrownValue.h"

namespace ferrovel {

// An exception object raised beneath our code (a framework, a library callback) that arrived as an
// ordinary error instead of ending the process. Equal when name and reason are equal.
class ObjCExceptionError : public std::exception {
public:
    explicit ObjCExceptionError(std::string name, std::optional<std::string> reason = std::nullopt);

    const std::string& name() const { return name_; }
    const std::optional<std::string>& reason() const { return reason_; }
    // The name alone when the reason is missing or empty, else name, ": " and reason.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const ObjCExceptionError& other) const {
        return name_ == other.name_ && reason_ == other.reason_;
    }

    // The name given to a raised object that is not an error of ours: its reason describes it.
    static constexpr const char* unknownName = platform::unknownThrownName;

private:
    std::string name_;
    std::optional<std::string> reason_;
    std::string description_;
};

namespace exceptionbridge {
// Called inside a catch-all handler: rethrows the current exception when it is an error
// (std::exception and everything derived from it, ObjCExceptionError included, and the unwinding of a
// cancelled thread), otherwise traces "contained ..." under "objc" and throws the ObjCExceptionError
// that describes the raised object.
[[noreturn]] void rethrowContained();
}  // namespace exceptionbridge

// Runs body once, synchronously, and returns its value. Errors the body throws (anything derived from
// std::exception) pass through unchanged; any other raised object becomes an ObjCExceptionError named
// FerrovelUnknownObjCException whose reason describes the object. Nothing is kept after the call.
template <typename Body>
auto catchingObjCException(Body&& body) -> std::invoke_result_t<Body&&> {
    try {
        return std::invoke(std::forward<Body>(body));
    } catch (...) {
        exceptionbridge::rethrowContained();
    }
}

}  // namespace ferrovel
