#include "platform/AppKit/Application.h"

#include <utility>

namespace ferrovel::platform {

Application::Application(std::function<void()> endEventLoop, std::function<bool()> isActive)
    : endEventLoop_(std::move(endEventLoop)), isActive_(std::move(isActive)) {}

void Application::terminate() {
    terminateFor(std::nullopt);
}

void Application::terminateFor(std::optional<uint32_t> reasonCode) {
    if (pending_ || terminating_)
        return;
    reasonCode_ = reasonCode;
    const TerminationReply reply =
        delegate_.shouldTerminate ? delegate_.shouldTerminate() : TerminationReply::now;
    switch (reply) {
        case TerminationReply::now:
            terminateNow();
            break;
        case TerminationReply::later:
            pending_ = true;
            break;
        case TerminationReply::cancel:
            reasonCode_.reset();
            break;
    }
}

void Application::replyToTerminationRequest(bool shouldTerminate) {
    if (!pending_)
        return;
    pending_ = false;
    if (shouldTerminate)
        terminateNow();
    else
        reasonCode_.reset();
}

void Application::terminateNow() {
    if (terminating_)
        return;
    terminating_ = true;
    if (const auto work = delegate_.willTerminate)
        work();
    if (endEventLoop_)
        endEventLoop_();
}

}  // namespace ferrovel::platform
