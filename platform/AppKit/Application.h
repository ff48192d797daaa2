#pragma once
#include <cstdint>
#include <functional>
#include <optional>

namespace ferrovel::platform {

// Whether the application shows in the desktop's application switcher: regular while one of its
// ordinary windows is open, accessory (reached through its status item only) otherwise.
enum class ActivationPolicy : uint8_t { regular, accessory, prohibited };

// The delegate's answer when the application is asked to quit.
enum class TerminationReply : uint8_t { cancel, now, later };

// The running application: its activation policy, its active state and the termination request.
// Lives on the GUI thread.
//
// A termination request asks the delegate whether to quit. "Now" runs the delegate's will-terminate
// work and then ends the event loop; "cancel" leaves everything as it was; "later" waits for
// replyToTerminationRequest, and requests made meanwhile are ignored.
class Application {
public:
    struct Delegate {
        std::function<TerminationReply()> shouldTerminate;  // none: now
        std::function<void()> willTerminate;
    };

    // endEventLoop ends the loop that runs the application (QCoreApplication::exit in the program);
    // isActive reports whether one of its windows has the focus (none: never).
    Application(std::function<void()> endEventLoop, std::function<bool()> isActive);
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    void setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }

    // No desktop here has a dock or switcher to show: the policy is recorded for the code that reads it.
    void setActivationPolicy(ActivationPolicy policy) { policy_ = policy; }
    ActivationPolicy activationPolicy() const { return policy_; }
    // Brings the application forward; with no window of its own there is nothing to raise.
    void activate() { ++activations_; }
    uint64_t activationCount() const { return activations_; }
    bool isActive() const { return isActive_ && isActive_(); }

    // Asks to quit (the user's Quit, or a termination signal).
    void terminate();
    // Asks to quit for a reason the session names: a four-character code ("rest" a restart, "shut" a
    // shutdown, "logo" a log-out); none: an ordinary quit.
    void terminateFor(std::optional<uint32_t> reasonCode);
    // The reason of the request being decided or waiting for its late reply; none otherwise.
    std::optional<uint32_t> terminationReasonCode() const { return reasonCode_; }
    // The delegate's late answer to a request it answered "later"; ignored when none waits.
    void replyToTerminationRequest(bool shouldTerminate);
    bool isTerminationPending() const { return pending_; }
    // Whether the will-terminate work has run: the loop is ending.
    bool isTerminating() const { return terminating_; }

private:
    void terminateNow();

    std::function<void()> endEventLoop_;
    std::function<bool()> isActive_;
    Delegate delegate_;
    ActivationPolicy policy_ = ActivationPolicy::accessory;
    uint64_t activations_ = 0;
    bool pending_ = false;
    std::optional<uint32_t> reasonCode_;
    bool terminating_ = false;
};

}  // namespace ferrovel::platform
