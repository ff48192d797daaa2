#pragma once
#include <map>
#include <string>
#include <vector>

namespace ferrovel::platform {

// The environment a child is started with: this process's own with the given entries set on top,
// or the given entries alone when inherit is false.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& extra, bool inherit);

// The NUL-terminated pointer array that exec and spawn take; points into strings.
std::vector<char*> childPointers(std::vector<std::string>& strings);

}  // namespace ferrovel::platform
