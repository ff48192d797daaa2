#pragma once
// The drag pasteboard: the selection a drag source writes its items to when a drag begins. Its
// change count moves once each time a source takes the selection (once per drag), and is what tells
// a real drag of items from a press that moves a window or selects text. The X11 implementation
// watches XdndSelection; tests and headless runs use the in-memory one below.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ferrovel::platform {

class DragSelection {
public:
    // An answer longer than this is refused.
    static constexpr size_t maxContentBytes = 1 << 20;

    virtual ~DragSelection() = default;
    // How many times the selection has been taken (or cleared) so far; counts every taking, also by
    // the same owner again. Any thread.
    virtual int64_t changeCount() = 0;
    // Whether anyone holds the selection now: a source that gave it up at its drag's end, or a
    // clearing, leaves it with none. Any thread.
    virtual bool owned() = 0;
    // The names of the forms the owner offers, in its order, waiting at most timeoutNanos for its
    // answer; empty without one. Any thread.
    virtual std::vector<std::string> types(uint64_t timeoutNanos) = 0;
    // The owner's bytes in the form named `type`, waiting at most timeoutNanos; none when nobody owns
    // the selection, the owner refused or did not answer in time, or gave more than maxContentBytes.
    // Any thread.
    virtual std::optional<std::vector<uint8_t>> contents(const std::string& type, uint64_t timeoutNanos) = 0;
    // The owner's bytes in each of the forms, in the same order, read one after another within
    // timeoutNanos in all: a form whose turn comes once the time is up is none. Any thread.
    virtual std::vector<std::optional<std::vector<uint8_t>>> contentsOfEach(
        const std::vector<std::string>& types, uint64_t timeoutNanos) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeoutNanos);
        std::vector<std::optional<std::vector<uint8_t>>> answers;
        for (const auto& type : types) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                deadline - std::chrono::steady_clock::now());
            answers.push_back(left.count() > 0 ? contents(type, static_cast<uint64_t>(left.count()))
                                               : std::nullopt);
        }
        return answers;
    }
    // The same, for a look at a drag by an onlooker: never becomes the drag's target to read it, so
    // never moves the pointer. Here: contentsOfEach. Any thread.
    virtual std::vector<std::optional<std::vector<uint8_t>>> contentsOfEachInPlace(
        const std::vector<std::string>& types, uint64_t timeoutNanos) {
        return contentsOfEach(types, timeoutNanos);
    }
    // Takes the items off the selection, unless another owner took it since the change count was
    // last read; returns the change count afterwards. Any thread.
    virtual int64_t clearContents() = 0;
};

// In memory: a test writes it as a drag source would and reads what was asked of it.
class SimulatedDragSelection final : public DragSelection {
public:
    // A source takes the selection with these forms (name, bytes); the change count moves.
    void write(std::vector<std::pair<std::string, std::vector<uint8_t>>> forms) {
        std::lock_guard guard(lock_);
        forms_ = std::move(forms);
        owned_ = true;
        ++changeCount_;
    }
    int64_t clears() const {
        std::lock_guard guard(lock_);
        return clears_;
    }
    bool owned() override {
        std::lock_guard guard(lock_);
        return owned_;
    }
    // The source gives the selection up, as one does when its drag is over; the change count moves.
    void giveUp() {
        std::lock_guard guard(lock_);
        forms_.clear();
        owned_ = false;
        ++changeCount_;
    }

    int64_t changeCount() override {
        std::lock_guard guard(lock_);
        return changeCount_;
    }
    std::vector<std::string> types(uint64_t) override {
        std::lock_guard guard(lock_);
        std::vector<std::string> names;
        if (owned_)
            for (const auto& form : forms_)
                names.push_back(form.first);
        return names;
    }
    std::optional<std::vector<uint8_t>> contents(const std::string& type, uint64_t) override {
        std::lock_guard guard(lock_);
        if (owned_)
            for (const auto& form : forms_)
                if (form.first == type)
                    return form.second;
        return std::nullopt;
    }
    int64_t clearContents() override {
        std::lock_guard guard(lock_);
        forms_.clear();
        owned_ = false;
        ++clears_;
        return ++changeCount_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> forms_;
    bool owned_ = false;
    int64_t changeCount_ = 0;
    int64_t clears_ = 0;
};

}  // namespace ferrovel::platform
