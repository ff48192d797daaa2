#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ferrovel::platform {

// Whose activity a declaration reports: a user at this machine, or one driving it from elsewhere.
enum class UserActivityType : uint8_t { local = 0, remote = 1 };

// Option bits of a process activity.
namespace ProcessActivityOptions {
inline constexpr uint64_t latencyCritical = 0xFF00000000ull;
}

// The power manager: user-activity declarations that wake the display and keep it awake, and the
// process activities a program holds while it must not be throttled. In-process on Linux, where
// there is no display power manager to tell; the records are what a desktop backend would forward.
class PowerManager {
public:
    static std::shared_ptr<PowerManager> make();

    // Declares user activity under one named assertion. assertionID 0 asks for a new assertion;
    // a known ID reuses it. Returns false when the declaration was refused (assertionID untouched).
    bool declareUserActivity(const std::string& assertionName, UserActivityType type, uint32_t& assertionID);
    // Begins an activity; the token ends it. endActivity of an unknown token is ignored.
    uint64_t beginActivity(uint64_t options, const std::string& reason);
    void endActivity(uint64_t token);

    // ---- inspection and failure switches, for tests ----
    struct Declaration {
        std::string assertionName;
        UserActivityType type;
        uint32_t assertionID;
    };
    std::vector<Declaration> declarations() const;
    // Reasons of the activities held now, in the order they began.
    std::vector<std::string> activeActivities() const;
    uint64_t activityOptions(uint64_t token) const;
    void setRefuseDeclarations(bool refuse);

private:
    PowerManager() = default;
    mutable std::mutex mutex_;
    uint32_t nextAssertion_ = 1;
    uint64_t nextToken_ = 1;
    bool refuse_ = false;
    std::vector<Declaration> declarations_;
    std::map<uint64_t, std::pair<uint64_t, std::string>> activities_;
};

}  // namespace ferrovel::platform
