#pragma once
// Which of its three roles the helper program runs, from its arguments (the program path already
// removed): the privileged daemon, the login-window agent, or the one-shot probe of whether it may
// post input events.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ferrovel {

struct PreLoginHelperRole {
    struct Accessibility {
        bool prompt = false;  // whether the user may be asked
        bool operator==(const Accessibility&) const = default;
    };
    struct Daemon {
        bool operator==(const Daemon&) const = default;
    };
    struct Agent {
        bool operator==(const Agent&) const = default;
    };
    using Value = std::variant<Accessibility, Daemon, Agent>;

    Value value;
    bool operator==(const PreLoginHelperRole&) const = default;

    // "agent" first: the agent, whatever follows; "accessibility" then "request" or "check": the
    // probe with or without prompting; anything else, nothing included: the daemon. Only the first
    // two words count, compared exactly.
    static PreLoginHelperRole fromArguments(const std::vector<std::string>& arguments);

    std::string_view kind() const;
};

}  // namespace ferrovel
