// The helper program: the pre-login daemon, the login-window agent or the probe of whether it may
// post input events, chosen by its arguments. It has no logic of its own beyond that choice.
#include <cstdlib>
#include <string>
#include <vector>

#include "FerrovelPreLogin/Agent/PreLoginAgentMain.h"
#include "FerrovelPreLogin/Roles/PreLoginAccessibility.h"
#include "FerrovelPreLogin/Roles/PreLoginHelperRole.h"
#include "FerrovelPreLogin/Service/PreLoginDaemonMain.h"

int main(int argc, char** argv) {
    using namespace ferrovel;
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const PreLoginHelperRole role = PreLoginHelperRole::fromArguments(arguments);
    if (const auto* probe = std::get_if<PreLoginHelperRole::Accessibility>(&role.value)) {
        const char* display = std::getenv("DISPLAY");
        return PreLoginAccessibility::run(probe->prompt, display ? display : "");
    }
    if (std::holds_alternative<PreLoginHelperRole::Agent>(role.value)) {
        return PreLoginAgentMain::run(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    }
    return PreLoginDaemonMain::run(arguments, argc > 0 ? argv[0] : "");
}
