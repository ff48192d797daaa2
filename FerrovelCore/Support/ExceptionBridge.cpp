#include "FerrovelCore/Support/ExceptionBridge.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

ObjCExceptionError::ObjCExceptionError(std::string name, std::optional<std::string> reason)
    : name_(std::move(name)), reason_(std::move(reason)) {
    description_ = (!reason_ || reason_->empty()) ? name_ : name_ + ": " + *reason_;
}

namespace exceptionbridge {

namespace {

// The readable name of the type of the exception being handled.
std::string currentExceptionTypeName() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type)
        return "unknown type";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type->name());
}

[[noreturn]] void contain(std::string reason) {
    ObjCExceptionError error(ObjCExceptionError::unknownName, std::move(reason));
    DebugTrace::log("objc", [&] { return "contained " + error.description(); });
    throw error;
}

}  // namespace

void rethrowContained() {
    try {
        throw;
    } catch (const abi::__forced_unwind&) {
        throw;  // a cancelled thread must finish unwinding
    } catch (const std::exception&) {
        throw;
    } catch (const char* text) {
        contain(text ? std::string(text) : std::string("null text"));
    } catch (const std::string& text) {
        contain(text);
    } catch (...) {
        contain("an object of type " + currentExceptionTypeName());
    }
}

}  // namespace exceptionbridge

}  // namespace ferrovel
