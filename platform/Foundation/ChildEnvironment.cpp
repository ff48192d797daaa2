/*
 * Builds the strings a child process gets as its environment and then the pointer array over them;
 * the strings must outlive the array and stay unchanged while it is in use.
 */
#include "platform/Foundation/ChildEnvironment.h"

extern char** environ;

namespace ferrovel::platform {

std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& extra, bool inherit) {
    std::vector<std::string> env;
    for (char** e = inherit ? environ : nullptr; e && *e; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        // Inherited entries that extra also names are dropped in its favour; one without '=' is
        // kept as it is.
        if (eq != std::string::npos && extra.count(entry.substr(0, eq)))
            continue;
        env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : extra)
        env.push_back(name + "=" + value);
    return env;
}

std::vector<char*> childPointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace ferrovel::platform
