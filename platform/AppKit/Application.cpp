#include "platform/AppKit/Application.h"

#include <utility>

namespace ferrovel::platform {

Application::Application(std::function<void()> endEventLoop, std::function<bool()> isActive)
    : endEventLoop_(std::move(endEventLoop)), isActive_(std::move(isActive)) {}

void Application::terminate() {
    if (pending_ || terminating_)
        return;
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
            break;
    }
}

void Application::replyToTerminationRequest(bool shouldTerminate) {
    if (!pending_)
        return;
    pending_ = false;
    if (shouldTerminate)
        terminateNow();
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
