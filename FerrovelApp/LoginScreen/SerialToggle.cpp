#include "FerrovelApp/LoginScreen/SerialToggle.h"

#include <utility>
#include <vector>

namespace ferrovel {

// One scheduled turn: who waits for it to end.
struct SerialToggle::Turn {
    bool finished = false;
    std::vector<std::function<void()>> waiters;

    void whenFinished(std::function<void()> waiter) {
        if (finished) {
            waiter();
        } else {
            waiters.push_back(std::move(waiter));
        }
    }
    void finish() {
        finished = true;
        auto pending = std::move(waiters);
        waiters.clear();
        for (auto& waiter : pending) waiter();
    }
};

SerialToggle::SerialToggle(std::shared_ptr<platform::DispatchQueue> mainQueue) : main_(std::move(mainQueue)) {}

std::optional<bool> SerialToggle::latest() const { return state_->latest; }

void SerialToggle::run(bool value, Operation operation, Finished done) {
    auto predecessor = state_->chain;
    state_->latest = value;
    auto turn = std::make_shared<Turn>();
    state_->chain = turn;
    std::weak_ptr<State> weakState = state_;
    auto start = [turn, weakState, value, operation = std::move(operation), done = std::move(done)]() {
        // The caller resumes before the next turn starts, so callers resume in the order they came.
        auto finished = [turn, done]() {
            if (done) done();
            turn->finish();
        };
        const auto state = weakState.lock();
        if (!state || state->latest != value) {
            finished();
            return;
        }
        operation(value, finished);
    };
    // The turn starts later, as a task of its own: requests made until then can still overtake it.
    main_->async([predecessor, start = std::move(start)]() mutable {
        if (predecessor) {
            predecessor->whenFinished(std::move(start));
        } else {
            start();
        }
    });
}

}  // namespace ferrovel
