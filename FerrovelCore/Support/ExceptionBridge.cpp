/*
 * Sorts whatever was thrown beneath a call: errors and thread cancellation go on unchanged,
 * anything else is traced and replaced by an ObjCExceptionError carrying its description.
 */
#include "FerrovelCore/Support/ExceptionBridge.h"

#include <cxxabi.h>

#include "FerrovelCore/Support/DebugTrace.h"
#include "platform/Foundation/ThrownValue.h"

namespace ferrovel {

ObjCExceptionError::ObjCExceptionError(std::string name, std::optional<std::string> reason)
    : name_(std::move(name)), reason_(std::move(reason)) {
    description_ = (!reason_ || reason_->empty()) ? name_ : name_ + ": " + *reason_;
}

namespace exceptionbridge {

namespace {

[[noreturn]] void contain(std::string reason) {
    ObjCExceptionError error(ObjCExceptionError::unknownName, std::move(reason));
    DebugTrace::log("objc", [&] { return "contained " + error.description(); });
    throw error;
}

}  // namespace

void rethrowContained() {
    try {
        // Throwing the current exception again lets the handlers below sort it by type. With no
        // exception being handled, this statement ends the process.
        throw;
    } catch (const abi::__forced_unwind&) {
        throw;  // a cancelled thread must finish unwinding
    } catch (const std::exception&) {
        throw;
    } catch (...) {
        contain(platform::describeCurrentException());
    }
}

}  // namespace exceptionbridge

}  // namespace ferrovel
