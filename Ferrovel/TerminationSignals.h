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
    // Once the program is ending: SIGTERM is ignored from the release on instead of getting its previous
    // handler back. `timeout` and service managers send it to the process and again to its group, and
    // the repeat would otherwise kill a shutdown already under way, turning a clean exit into 143.
    void ignoreTermFromReleaseOn() { ignoreTermOnRelease_ = true; }
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    void drain();

    std::function<void(int)> onSignal_;
    int pipe_[2] = {-1, -1};
    bool ignoreTermOnRelease_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace ferrovel
