#pragma once
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/Foundation/ThrownValue.h"

// The part of crash capture that other threads and bridges call: the alternate signal stack that
// lets crash handlers run after a stack overflow, and the catcher that turns an exception raised
// inside a block into a value.

extern "C" {
// Gives the calling thread an alternate signal stack (128 KiB above a guard page) unless it already
// has an enabled one. Never reports failure: if memory cannot be mapped or the stack cannot be
// registered, the thread simply keeps what it had.
void FerrovelInstallCrashAltStackOnCurrentThread(void);
}

namespace ferrovel {

// Usable size of the alternate signal stack, above its guard page.
inline constexpr size_t crashAltStackSize = 131072;

// An exception as the catcher hands it back: a name, a reason and user info.
class FerrovelException : public std::exception {
public:
    FerrovelException(std::string name, std::string reason, std::map<std::string, std::string> userInfo = {})
        : name(std::move(name)), reason(std::move(reason)), userInfo(std::move(userInfo)) {}
    const char* what() const noexcept override { return reason.c_str(); }
    std::string name;
    std::string reason;
    std::map<std::string, std::string> userInfo;
};

// The name given to anything thrown that is not a FerrovelException.
inline constexpr const char* unknownExceptionName = ferrovel::platform::unknownThrownName;

}  // namespace ferrovel

// Runs block once, synchronously, and returns what it raised: none when it returns normally; the
// FerrovelException itself when it throws one; for any other thrown value a FerrovelException named
// unknownExceptionName whose reason describes the value (what() of a std::exception) and whose user
// info is empty. Keeps no reference to block after returning and never throws itself.
std::optional<ferrovel::FerrovelException> FerrovelCatchObjCException(
    const std::function<void()>& block) noexcept;
