#pragma once
#include <functional>
#include <memory>

class QSocketNotifier;

namespace ferrovel {

// Turns SIGTERM and SIGINT into a call on the GUI thread: the handler only writes a byte to a pipe,
// and a socket notifier on the GUI loop reads it and calls onSignal. One per process; the previous
// handlers come back when it is destroyed.
class TerminationSignals {
public:
    explicit TerminationSignals(std::function<void(int signal)> onSignal);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    void drain();

    std::function<void(int)> onSignal_;
    int pipe_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace ferrovel
