#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/AppKit/Pasteboard.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// Tells the clipboard bridge that the pasteboard changed, without polling: the pasteboard's change
// hook posts to the main queue, and one callback follows 75 ms after the last change of a burst.
// Installed once; later installs keep the first callback. Main queue only.
class PasteboardChangeObserver : public std::enable_shared_from_this<PasteboardChangeObserver> {
public:
    static constexpr uint64_t debounceNanos = 75'000'000;

    static std::shared_ptr<PasteboardChangeObserver> make(std::shared_ptr<platform::DispatchQueue> mainQueue);
    ~PasteboardChangeObserver();

    // True when the hook is in place, now or from an earlier call.
    bool install(platform::SystemPasteboard& pasteboard, std::function<void()> onChange);
    bool isInstalled() const { return installed_; }

private:
    explicit PasteboardChangeObserver(std::shared_ptr<platform::DispatchQueue> mainQueue)
        : mainQueue_(std::move(mainQueue)) {}
    void noteChange();
    void deliver();

    std::shared_ptr<platform::DispatchQueue> mainQueue_;
    bool installed_ = false;
    std::function<void()> onChange_;
    std::shared_ptr<platform::DispatchTimer> pending_;
};

}  // namespace ferrovel
