#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ferrovel::platform {

// Status codes of power control calls (0 is success).
namespace PowerStatus {
inline constexpr int32_t success = 0;
inline constexpr int32_t error = static_cast<int32_t>(0xE00002BC);
// No power manager to ask: no logind, no bus.
inline constexpr int32_t noDevice = static_cast<int32_t>(0xE00002C0);
}  // namespace PowerStatus

// The assertion made, or the status of the failure.
struct PowerAssertionResult {
    std::optional<uint32_t> assertionID;
    int32_t status = PowerStatus::success;
    bool operator==(const PowerAssertionResult&) const = default;
};

// Keeps this machine (and its display) from idling into sleep, and puts it to sleep.
class SystemPowerControlling {
public:
    virtual ~SystemPowerControlling() = default;
    // An assertion against idle system sleep.
    virtual PowerAssertionResult createSystemSleepAssertion() = 0;
    // An assertion against idle display sleep.
    virtual PowerAssertionResult createDisplaySleepAssertion() = 0;
    // Unknown IDs are ignored.
    virtual void releaseAssertion(uint32_t assertionID) = 0;
    // Asks the system to sleep now; the status (0 = asked).
    virtual int32_t requestSleep() = 0;
};

// Assertions kept in memory, for tests: records every call, and refuses what it is told to.
class InMemorySystemPowerControl final : public SystemPowerControlling {
public:
    enum class Kind : uint8_t { system, display };

    PowerAssertionResult createSystemSleepAssertion() override;
    PowerAssertionResult createDisplaySleepAssertion() override;
    void releaseAssertion(uint32_t assertionID) override;
    int32_t requestSleep() override;

    // A non-zero status makes every later creation of that kind fail with it; 0 lets them succeed.
    void setCreateFailure(Kind kind, int32_t status);
    void setSleepStatus(int32_t status);

    // The assertions held now, by ID.
    std::map<uint32_t, Kind> held() const;
    size_t heldCount(Kind kind) const;
    // How many assertions of this kind were ever made, and how many sleep requests came.
    size_t createdCount(Kind kind) const;
    size_t sleepRequests() const;
    size_t releases() const;

private:
    PowerAssertionResult create(Kind kind);

    mutable std::mutex mutex_;
    uint32_t nextID_ = 1;
    std::map<uint32_t, Kind> held_;
    std::map<Kind, int32_t> failures_;
    std::map<Kind, size_t> created_;
    int32_t sleepStatus_ = PowerStatus::success;
    size_t sleepRequests_ = 0;
    size_t releases_ = 0;
};

// The live control over logind and the desktop's screen saver service. The system assertion is a
// logind block inhibitor of idle and sleep (the descriptor it hands out is the assertion); the
// display assertion is an org.freedesktop.ScreenSaver inhibition on the session bus (a cookie).
// Neither lapses by itself there, so each assertion here lapses `timeout` after it was made unless
// the caller released it first: a thread of the control's own lets it go, whatever the threads that
// renew assertions are doing, so a stalled program never keeps the machine or its display awake.
// The sleep request is logind's Suspend.
class SystemPowerControl final : public SystemPowerControlling {
public:
    static constexpr const char* inhibitorWho = "Ferrovel";
    static constexpr const char* systemInhibitorWhy = "a mesh participant is active";
    static constexpr const char* displayInhibitorWhy = "a mesh participant is active (display)";
    // How long an assertion lives without being replaced.
    static constexpr std::chrono::nanoseconds assertionTimeout = std::chrono::seconds(60);

    // Either address may be empty for none.
    SystemPowerControl(std::string systemBusAddress, std::string sessionBusAddress);
    // The same with another lapse time (tests).
    SystemPowerControl(std::string systemBusAddress, std::string sessionBusAddress,
                       std::chrono::nanoseconds timeout);
    // Releases what is still held and joins the lapse thread.
    ~SystemPowerControl() override;
    SystemPowerControl(const SystemPowerControl&) = delete;
    SystemPowerControl& operator=(const SystemPowerControl&) = delete;

    PowerAssertionResult createSystemSleepAssertion() override;
    PowerAssertionResult createDisplaySleepAssertion() override;
    void releaseAssertion(uint32_t assertionID) override;
    int32_t requestSleep() override;
    // Tells the screen saver service that the user is active (it wakes a blanked display); false when
    // there is none to tell.
    bool simulateUserActivity();

private:
    struct Held {
        int fd = -1;          // a logind inhibitor
        uint32_t cookie = 0;  // a screen saver inhibition
        std::chrono::steady_clock::time_point lapsesAt;
    };
    // Records the assertion and wakes the lapse thread (starting it the first time).
    uint32_t hold(Held entry);
    void let(const Held& entry);
    void lapseLoop();

    const std::string systemBus_;
    const std::string sessionBus_;
    const std::chrono::nanoseconds timeout_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    uint32_t nextID_ = 1;
    std::map<uint32_t, Held> held_;
    std::thread lapses_;
};

}  // namespace ferrovel::platform
