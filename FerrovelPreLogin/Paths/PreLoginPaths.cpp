#include "FerrovelPreLogin/Paths/PreLoginPaths.h"

#include "platform/Foundation/Process.h"

namespace ferrovel {

std::filesystem::path PreLoginPaths::helperBundlePath() {
    return helperBundlePath(platform::currentExecutablePath());
}

std::filesystem::path PreLoginPaths::helperBundlePath(const std::filesystem::path& applicationProgram) {
    if (applicationProgram.empty())
        return {};
    return applicationProgram.parent_path() / helperProgramName;
}

}  // namespace ferrovel
