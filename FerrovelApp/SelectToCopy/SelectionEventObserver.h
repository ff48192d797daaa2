#pragma once
// The input side of copy on select: a listen-only tap that turns the user's mouse and keyboard
// selection gestures into SelectionGestureEvent values, and remembers the last mouse-down and the
// last key that looked like typing.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "FerrovelApp/SelectToCopy/SelectionModel.h"
#include "FerrovelCore/Geometry/Point.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/CoreGraphics/EventTargetProcess.h"
#include "platform/CoreGraphics/RunLoop.h"
#include "platform/CoreGraphics/Thread.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {

class SelectionEventObserving {
public:
    using OnEvent = std::function<void(SelectionGestureEvent)>;
    virtual ~SelectionEventObserving() = default;

    // Called on the tap thread for each gesture event; set it before start().
    virtual void setOnEvent(OnEvent onEvent) = 0;
    // Where the last left mouse-down happened (global event space); none before one or after stop().
    virtual std::optional<Point> lastMouseDownLocation() const = 0;
    virtual bool shiftHeldAtLastMouseDown() const = 0;
    // Whether the user is typing into that process: a typing key went to it (or to an unknown
    // process) less than two seconds ago.
    virtual bool isTyping(int32_t pid) const = 0;
    // Returns once the tap is in place or could not be made. Does nothing while running.
    virtual void start() = 0;
    // Returns once the tap thread has ended; clears what was recorded. Safe while stopped.
    virtual void stop() = 0;
};

// The live observer over the event system's listen-only tap, on the thread
// "app.ferrovel.selection.tap". Under a unit-test host start() installs nothing. Without
// listen-event access no tap is made and nothing arrives; the next start() tries again.
//
// Modifiers are this desktop's: select-all is Control-A and Control counts where the Mac's
// Command does; the screenshot key is Print, with any modifiers. The platform's events carry no
// click count, so mouse-downs are counted here (a press within multiClickIntervalNanos and
// multiClickDistance of the one before adds one) unless an event brings its own count.
class SystemSelectionEventObserver final : public SelectionEventObserving {
public:
    struct Parts {
        std::shared_ptr<platform::EventSystem> events;
        // Uptime for the typing window.
        std::shared_ptr<platform::Clock> clock;
        // Asked for a typing key that does not carry its target process; null: such keys have none.
        std::shared_ptr<platform::EventTargetProcessReading> targets;
        bool isUnitTestHost = false;
    };

    static constexpr platform::EventMask selectionEventMask = 0x1C46;
    static constexpr uint64_t typingWindowNanos = 2'000'000'000;
    static constexpr double dragThresholdSquared = 16;  // 4 points
    static constexpr uint64_t multiClickIntervalNanos = 500'000'000;
    static constexpr double multiClickDistance = 4;
    static constexpr const char* threadName = "app.ferrovel.selection.tap";

    // Virtual key codes of the rules.
    static bool isTypingKeyCode(uint16_t keycode);      // Return, Tab, Delete, Forward Delete, End, Page Down
    static bool isSelectionKeyCode(uint16_t keycode);   // arrows, Home, End, Page Up, Page Down
    static bool isScreenshotKeyCode(uint16_t keycode);  // Print
    // Keys that type a character (letters, digits, punctuation, symbols, space, keypad digits and
    // operators).
    static bool isCharacterKeyCode(uint16_t keycode);

    explicit SystemSelectionEventObserver(Parts parts);
    ~SystemSelectionEventObserver() override;
    SystemSelectionEventObserver(const SystemSelectionEventObserver&) = delete;
    SystemSelectionEventObserver& operator=(const SystemSelectionEventObserver&) = delete;

    void setOnEvent(OnEvent onEvent) override;
    std::optional<Point> lastMouseDownLocation() const override;
    bool shiftHeldAtLastMouseDown() const override;
    bool isTyping(int32_t pid) const override;
    void start() override;
    void stop() override;

    // Whether a tap is in place.
    bool isRunning() const;

private:
    struct TypingKeyDown {
        uint64_t atNanos = 0;
        std::optional<int32_t> pid;
    };
    struct Press {
        uint64_t atNanos = 0;
        Point location;
        int64_t count = 0;
    };

    void run(const std::shared_ptr<std::promise<void>>& attempted);
    void handle(uint32_t type, const platform::InputEvent& event);
    int64_t clickState(const platform::InputEvent& event);
    void classifyTyping(const platform::InputEvent& event, uint16_t keycode);
    void emit(SelectionGestureEvent event);

    const Parts parts_;
    mutable std::mutex callbackLock_;
    OnEvent onEvent_;

    mutable std::mutex stateLock_;
    std::optional<Point> lastMouseDownLocation_;
    bool shiftHeldAtLastMouseDown_ = false;
    std::optional<Press> lastPress_;
    std::optional<TypingKeyDown> lastTypingKeyDown_;
    std::shared_ptr<platform::EventTapPort> port_;
    std::shared_ptr<platform::RunLoop> runLoop_;
    std::shared_ptr<platform::Thread> thread_;

    std::mutex startLock_;  // one start() or stop() at a time
};

// In memory: the test sets what it answers and calls onEvent itself.
class FakeSelectionEventObserver final : public SelectionEventObserving {
public:
    void setOnEvent(OnEvent callback) override { onEvent = std::move(callback); }
    std::optional<Point> lastMouseDownLocation() const override { return mouseDownLocation; }
    bool shiftHeldAtLastMouseDown() const override { return shiftHeld; }
    bool isTyping(int32_t pid) const override { return typingActive && (!typingPID || *typingPID == pid); }
    void start() override {}
    void stop() override {}

    OnEvent onEvent;
    std::optional<Point> mouseDownLocation;
    bool shiftHeld = false;
    bool typingActive = false;
    std::optional<int32_t> typingPID;
};

}  // namespace ferrovel
