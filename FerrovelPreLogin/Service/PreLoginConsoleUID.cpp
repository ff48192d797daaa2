#include "FerrovelPreLogin/Service/PreLoginConsoleUID.h"

#include <utility>

namespace ferrovel {

PreLoginConsoleUID::PreLoginConsoleUID(Read read) : read_(std::move(read)) {}

void PreLoginConsoleUID::watched() {
    // The watch runs before this first reading, so no change between them goes unseen.
    refresh();
    std::lock_guard guard(mutex_);
    watched_ = true;
}

void PreLoginConsoleUID::refresh() {
    const std::optional<uid_t> now = read_();  // a bus call: never under the lock
    std::lock_guard guard(mutex_);
    value_ = now;
}

bool PreLoginConsoleUID::mayBeAtTheScreen(uid_t uid) const {
    std::lock_guard guard(mutex_);
    // Nobody at the screen as last read is no answer for this caller: a user who comes back from the
    // login window calls at once, before the seat's signal is read, and logind itself judges it.
    return !watched_ || !value_ || *value_ == uid;
}

}  // namespace ferrovel
