#pragma once
// Runs on/off operations strictly one after another, in the order they were asked for, and skips a
// request that a later request with the other value overtook before its turn: only the newest wanted
// state is applied. Lives on the main queue; every member is called there.
#include <functional>
#include <memory>
#include <optional>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

class SerialToggle {
public:
    // Called when an operation has finished; on the main queue.
    using Finished = std::function<void()>;
    // An operation for a value; it calls finished exactly once, on the main queue.
    using Operation = std::function<void(bool value, Finished finished)>;

    explicit SerialToggle(std::shared_ptr<platform::DispatchQueue> mainQueue);
    SerialToggle(const SerialToggle&) = delete;
    SerialToggle& operator=(const SerialToggle&) = delete;

    // Schedules a turn for value after every turn already scheduled. When the turn comes, the
    // operation runs only if value is still the newest request and the toggle still exists. done
    // (may be empty) is called once the turn has ended, whether it ran the operation or not.
    void run(bool value, Operation operation, Finished done);

    // The newest requested value; none before the first request.
    std::optional<bool> latest() const;

private:
    struct Turn;
    struct State {
        std::shared_ptr<Turn> chain;
        std::optional<bool> latest;
    };

    std::shared_ptr<platform::DispatchQueue> main_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ferrovel
