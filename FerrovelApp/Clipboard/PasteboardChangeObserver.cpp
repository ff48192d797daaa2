/*
 * Merges bursts of pasteboard changes into one callback on the main queue. The change hook only
 * posts there, and each post restarts a delay whose end runs the callback. Hook, posts and timer
 * hold weak references, so none of them keeps the observer alive.
 */
#include "FerrovelApp/Clipboard/PasteboardChangeObserver.h"

namespace ferrovel {

std::shared_ptr<PasteboardChangeObserver> PasteboardChangeObserver::make(
    std::shared_ptr<platform::DispatchQueue> mainQueue) {
    return std::shared_ptr<PasteboardChangeObserver>(new PasteboardChangeObserver(std::move(mainQueue)));
}

PasteboardChangeObserver::~PasteboardChangeObserver() {
    if (pending_)
        pending_->cancel();
}

bool PasteboardChangeObserver::install(platform::SystemPasteboard& pasteboard,
                                       std::function<void()> onChange) {
    // A second install keeps the first callback and reports success.
    if (installed_)
        return true;
    std::weak_ptr<PasteboardChangeObserver> weak = weak_from_this();
    if (!pasteboard.setChangeHandler([weak] {
            if (auto self = weak.lock())
                self->noteChange();
        }))
        return false;
    // Stored only once the pasteboard has accepted the handler, so a refused install can be tried
    // again.
    onChange_ = std::move(onChange);
    installed_ = true;
    return true;
}

void PasteboardChangeObserver::noteChange() {
    // The hook may run on any thread: only a post happens there.
    std::weak_ptr<PasteboardChangeObserver> weak = weak_from_this();
    mainQueue_->async([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        // Each change replaces the waiting timer: three changes closer together than debounceNanos
        // give one callback, debounceNanos after the last.
        if (self->pending_)
            self->pending_->cancel();
        self->pending_ = self->mainQueue_->makeTimer(debounceNanos, 0, 0, [weak] {
            if (auto observer = weak.lock())
                observer->deliver();
        });
    });
}

void PasteboardChangeObserver::deliver() {
    if (auto callback = onChange_)
        callback();
}

}  // namespace ferrovel
