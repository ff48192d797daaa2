#pragma once
#include <memory>
#include <string>

#include "platform/Foundation/ProcessRunner.h"

namespace ferrovel {

// Opens a web address that a peer dropped on this Mac in the desktop's browser: xdg-open with the
// address as its one argument, never through a shell, and only for http and https addresses.
class ClipboardLinkOpener {
public:
    explicit ClipboardLinkOpener(std::shared_ptr<platform::ProcessRunner> runner)
        : runner_(std::move(runner)) {}
    // True when the desktop took the address.
    bool open(const std::string& url) const;
    static bool isWebAddress(const std::string& url);

private:
    std::shared_ptr<platform::ProcessRunner> runner_;
};

}  // namespace ferrovel
