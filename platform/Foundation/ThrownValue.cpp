#include "platform/Foundation/ThrownValue.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace ferrovel::platform {

namespace {

// The readable name of the type of the exception being handled.
std::string currentExceptionTypeName() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type)
        return "unknown type";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                      std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type->name());
}

}  // namespace

std::string describeCurrentException() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (const char* text) {
        return text ? std::string(text) : std::string("null text");
    } catch (const std::string& text) {
        return text;
    } catch (...) {
        return "an object of type " + currentExceptionTypeName();
    }
}

}  // namespace ferrovel::platform
