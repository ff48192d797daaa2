#pragma once
// What copy on select reads of the desktop: the frontmost application, its window, and the text
// selection it owns. The X11 implementation reads the PRIMARY selection; tests and headless runs use
// the in-memory one below.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ferrovel::platform {

// The application whose window is frontmost. `window` names that window for the calls below;
// `bundleID` is the desktop's class of the application (empty when it gives none).
struct SelectionApplication {
    int32_t pid = 0;
    std::string bundleID;
    uint64_t window = 0;
    bool operator==(const SelectionApplication&) const = default;
};

// Global screen coordinates, top left origin.
struct SelectionWindowFrame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const SelectionWindowFrame&) const = default;
};

struct SelectionWindow {
    // The window as shown, its title bar included.
    std::optional<SelectionWindowFrame> frame;
    std::string title;
    // How tall the title bar along the frame's top is, when the desktop says (0: the window has none
    // there); none: it does not say.
    std::optional<double> titleBarHeight;
    bool operator==(const SelectionWindow&) const = default;
};

// The owner of the selection and the forms it offers, as far as they were read in time.
struct SelectionOffer {
    uint64_t owner = 0;
    bool offersText = false;
    // The owner marks its selection as a secret (a password manager's hint): it is never read.
    bool concealed = false;
};

class SelectionSource {
public:
    static constexpr size_t maxTextBytes = 1 << 20;

    virtual ~SelectionSource() = default;
    // None when no window is frontmost. Any thread.
    virtual std::optional<SelectionApplication> frontmostApplication() = 0;
    // Frame and title of that application's window. Any thread.
    virtual SelectionWindow window(const SelectionApplication& app) = 0;
    // The selection's owner when that application owns it; none when nobody does or another
    // process does. Any thread.
    virtual std::optional<uint64_t> selectionOwner(const SelectionApplication& app) = 0;
    // The forms the owner offers, waiting at most timeoutNanos for its answer; none without one.
    virtual std::optional<SelectionOffer> offer(uint64_t owner, uint64_t timeoutNanos) = 0;
    // The selected text as UTF-8, at most maxTextBytes, waiting at most timeoutNanos; none when the
    // owner did not answer in time, gave no text, gave more or changed meanwhile.
    virtual std::optional<std::string> text(uint64_t owner, uint64_t timeoutNanos) = 0;
    // Calls onChange, on a thread of the source, after each new selection and each change of the
    // frontmost window, until unwatch(). Watching again replaces the callback.
    virtual void watch(std::function<void()> onChange) = 0;
    // Returns once onChange can no longer be called. Safe while not watching.
    virtual void unwatch() = 0;
};

// In memory: the test or a headless run sets what it answers and calls changed() itself.
class SimulatedSelectionSource final : public SelectionSource {
public:
    struct State {
        std::optional<SelectionApplication> frontmost;
        SelectionWindow window;
        std::optional<uint64_t> owner;
        std::optional<SelectionOffer> offer;
        std::optional<std::string> text;
    };

    void set(State state) {
        std::lock_guard guard(lock_);
        state_ = std::move(state);
    }
    // Runs the watcher's callback, as a new selection does.
    void changed() {
        std::function<void()> callback;
        {
            std::lock_guard guard(lock_);
            callback = onChange_;
        }
        if (callback)
            callback();
    }

    std::optional<SelectionApplication> frontmostApplication() override {
        std::lock_guard guard(lock_);
        return state_.frontmost;
    }
    SelectionWindow window(const SelectionApplication&) override {
        std::lock_guard guard(lock_);
        return state_.window;
    }
    std::optional<uint64_t> selectionOwner(const SelectionApplication&) override {
        std::lock_guard guard(lock_);
        return state_.owner;
    }
    std::optional<SelectionOffer> offer(uint64_t, uint64_t) override {
        std::lock_guard guard(lock_);
        return state_.offer;
    }
    std::optional<std::string> text(uint64_t, uint64_t) override {
        std::lock_guard guard(lock_);
        return state_.text;
    }
    void watch(std::function<void()> onChange) override {
        std::lock_guard guard(lock_);
        onChange_ = std::move(onChange);
    }
    void unwatch() override {
        std::lock_guard guard(lock_);
        onChange_ = nullptr;
    }

private:
    std::mutex lock_;
    State state_;
    std::function<void()> onChange_;
};

}  // namespace ferrovel::platform
