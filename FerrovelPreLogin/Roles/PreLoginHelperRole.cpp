#include "FerrovelPreLogin/Roles/PreLoginHelperRole.h"

namespace ferrovel {

PreLoginHelperRole PreLoginHelperRole::fromArguments(const std::vector<std::string>& arguments) {
    const std::string_view first = arguments.size() > 0 ? std::string_view(arguments[0]) : std::string_view();
    const std::string_view second =
        arguments.size() > 1 ? std::string_view(arguments[1]) : std::string_view();
    if (arguments.size() > 0 && first == "agent")
        return {Agent{}};
    if (arguments.size() > 1 && first == "accessibility") {
        if (second == "request")
            return {Accessibility{true}};
        if (second == "check")
            return {Accessibility{false}};
    }
    return {Daemon{}};
}

std::string_view PreLoginHelperRole::kind() const {
    static constexpr std::string_view names[] = {"accessibility", "daemon", "agent"};
    return names[value.index()];
}

}  // namespace ferrovel
