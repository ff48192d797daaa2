#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelCore/Mesh/MeshSleepConsensus.h"
#include "FerrovelInput/Injection/EventPoster.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/IOKit/SystemPowerControl.h"

namespace ferrovel {

// A power control call that failed, as the controller reports it.
struct PowerControlDiagnostic {
    enum class Kind : uint8_t { assertionCreateFailed, sleepRequestFailed, displayAssertionCreateFailed };
    Kind kind = Kind::assertionCreateFailed;
    int32_t status = 0;
    bool operator==(const PowerControlDiagnostic&) const = default;

    static PowerControlDiagnostic assertionCreateFailed(int32_t status) {
        return {Kind::assertionCreateFailed, status};
    }
    static PowerControlDiagnostic sleepRequestFailed(int32_t status) {
        return {Kind::sleepRequestFailed, status};
    }
    static PowerControlDiagnostic displayAssertionCreateFailed(int32_t status) {
        return {Kind::displayAssertionCreateFailed, status};
    }
    // Why the call failed, in this system's terms ("logind refused the inhibitor, so ...").
    std::string description() const;
};

// Carries out the mesh's sleep decisions on this Mac: while the mesh is held awake it keeps a system
// and a display assertion against idle sleep, replacing them every 30 s; on allowSleep it lets them
// go. The system does not time them out here, so the controller releases both by itself 60 s after
// they were made unless a refresh replaced them: a stalled heartbeat never pins the Mac awake.
// Main queue only.
class MeshPowerController : public std::enable_shared_from_this<MeshPowerController> {
public:
    static constexpr uint64_t refreshAfterNanos = 30'000'000'000ULL;
    static constexpr uint64_t selfReleaseAfterNanos = 60'000'000'000ULL;

    struct Dependencies {
        std::shared_ptr<platform::SystemPowerControlling> power;
        std::function<uint64_t()> now;
        std::function<void(const PowerControlDiagnostic&)> onDiagnostic;
        std::shared_ptr<UserActivityDeclaring> userActivity;
        std::function<bool()> isDisplayAsleep;
        // Runs the self-release timer.
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        // A call that made its assertions or asked for sleep succeeded.
        std::function<void()> onWorking = {};
    };
    static std::shared_ptr<MeshPowerController> make(Dependencies dependencies);
    // Releases what it still holds.
    ~MeshPowerController();
    MeshPowerController(const MeshPowerController&) = delete;
    MeshPowerController& operator=(const MeshPowerController&) = delete;

    void apply(const MeshSleepDecision& decision);
    // Lets the assertions go and asks the system to sleep.
    void sleepNow();
    // Lets the assertions go and forgets the last decision.
    void releaseAll();
    // Lets the assertions go; the last decision stays.
    void releaseAssertions();

    bool holdsAssertions() const { return assertionID_.has_value(); }

    // The application's report of a failure: "power control failure: …" at error level.
    static void logDiagnostic(const PowerControlDiagnostic& diagnostic);

private:
    explicit MeshPowerController(Dependencies dependencies);
    void refreshAssertions();
    void createAssertions();

    const Dependencies deps_;
    std::optional<uint32_t> assertionID_;
    std::optional<uint32_t> displayAssertionID_;
    uint64_t assertionCreatedAtNanos_ = 0;
    std::optional<MeshSleepDecision> lastDecision_;
    std::shared_ptr<platform::DispatchTimer> selfRelease_;
};

}  // namespace ferrovel
