#pragma once
#include <optional>
#include <string>

namespace ferrovel::platform {

// Why the X display named cannot be opened ("no X server answers", "the server refused the
// connection", ...), or nothing when a connection to it opens. The connection is closed at once.
std::optional<std::string> x11DisplayProblem(const std::string& displayName);

}  // namespace ferrovel::platform
