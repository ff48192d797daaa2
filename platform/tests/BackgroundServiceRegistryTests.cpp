#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Foundation/ProcessRunner.h"
#include "platform/ServiceManagement/InMemoryBackgroundServiceRegistry.h"
#include "platform/ServiceManagement/SystemdServiceRegistry.h"

using namespace ferrovel::platform;

namespace {

ProcessResult systemctlAnswer(int exitCode, std::string out, std::string err = {}) {
    ProcessResult result;
    result.started = true;
    result.exitCode = exitCode;
    result.standardOutput = std::move(out);
    result.standardError = std::move(err);
    return result;
}

}  // namespace

TEST(SystemdServiceRegistry, MapsWhatIsEnabledSays) {
    struct Case {
        const char* what;
        ProcessResult answer;
        BackgroundServiceStatus expected;
    };
    ProcessResult notStarted;
    notStarted.error = "no such program";
    ProcessResult timedOut = systemctlAnswer(0, "enabled\n");
    timedOut.timedOut = true;
    const Case cases[] = {
        {"enabled", systemctlAnswer(0, "enabled\n"), BackgroundServiceStatus::enabled},
        {"enabled for this boot", systemctlAnswer(0, "enabled-runtime\n"), BackgroundServiceStatus::enabled},
        {"disabled", systemctlAnswer(1, "disabled\n"), BackgroundServiceStatus::notRegistered},
        {"masked", systemctlAnswer(1, "masked\n"), BackgroundServiceStatus::notRegistered},
        {"static", systemctlAnswer(0, "static\n"), BackgroundServiceStatus::notRegistered},
        {"not found", systemctlAnswer(4, "not-found\n"), BackgroundServiceStatus::notFound},
        {"no unit file at all",
         systemctlAnswer(1, "", "Failed to get unit file state for x.socket: No such file or directory\n"),
         BackgroundServiceStatus::notFound},
        {"systemctl missing", notStarted, BackgroundServiceStatus::notFound},
        {"systemctl hung", timedOut, BackgroundServiceStatus::notFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto runner = std::make_shared<ScriptedProcessRunner>();
        runner->script(c.answer);
        SystemdServiceRegistry registry(runner, SystemdServiceRegistry::standardUnit);
        EXPECT_EQ(registry.status(), c.expected);
        ASSERT_EQ(runner->calls().size(), 1u);
        EXPECT_EQ(runner->calls()[0].argv,
                  (std::vector<std::string>{"systemctl", "is-enabled", "ferrovel-prelogin.socket"}));
    }
}

TEST(SystemdServiceRegistry, EnablesAndDisablesTheUnitWithArgumentVectors) {
    auto runner = std::make_shared<ScriptedProcessRunner>();
    runner->script(systemctlAnswer(0, ""));
    runner->script(systemctlAnswer(0, ""));
    runner->script(systemctlAnswer(1, "", "Failed to disable unit: Access denied\n"));
    SystemdServiceRegistry registry(runner, "ferrovel-prelogin.socket");
    registry.registerService();
    registry.unregisterService();
    try {
        registry.unregisterService();
        ADD_FAILURE() << "a refused disable must throw";
    } catch (const BackgroundServiceError& error) {
        EXPECT_STREQ(error.what(), "Failed to disable unit: Access denied");
    }
    const auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"systemctl", "enable", "--now", "ferrovel-prelogin.socket"}));
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"systemctl", "disable", "--now", "ferrovel-prelogin.socket"}));
}

TEST(SystemdServiceRegistry, ReportsFailuresThatSayNothing) {
    auto runner = std::make_shared<ScriptedProcessRunner>();
    runner->script(systemctlAnswer(3, ""));
    SystemdServiceRegistry registry(runner, "ferrovel-prelogin.socket");
    try {
        registry.registerService();
        ADD_FAILURE() << "a failed enable must throw";
    } catch (const BackgroundServiceError& error) {
        EXPECT_STREQ(error.what(), "systemctl enable failed with status 3");
    }
    // Nothing scripted: the scripted runner reports systemctl as not started.
    EXPECT_THROW(registry.registerService(), BackgroundServiceError);
}

TEST(InMemoryBackgroundServiceRegistry, PlaysItsScript) {
    InMemoryBackgroundServiceRegistry registry;
    EXPECT_EQ(registry.status(), BackgroundServiceStatus::notRegistered);
    registry.scriptRegister(BackgroundServiceStatus::requiresApproval, "needs approval");
    EXPECT_THROW(registry.registerService(), BackgroundServiceError);
    EXPECT_EQ(registry.status(), BackgroundServiceStatus::requiresApproval);
    registry.scriptUnregister(std::nullopt);
    registry.unregisterService();
    EXPECT_EQ(registry.status(), BackgroundServiceStatus::notRegistered);
    EXPECT_EQ(registry.registerCalls(), 1);
    EXPECT_EQ(registry.unregisterCalls(), 1);
    EXPECT_EQ(registry.statusReads(), 3);
}

namespace {

// A runner whose enable waits on the user: while it runs, the registry is asked for its status.
class AuthorisingRunner final : public ProcessRunner {
public:
    SystemdServiceRegistry* registry = nullptr;
    std::optional<BackgroundServiceStatus> seenWhileEnabling;
    bool enabled = false;

    ProcessResult run(std::vector<std::string> argv, ProcessOptions) override {
        if (argv.at(1) == "enable") {
            seenWhileEnabling = registry->status();
            enabled = true;
            return systemctlAnswer(0, "");
        }
        return systemctlAnswer(enabled ? 0 : 1, enabled ? "enabled\n" : "disabled\n");
    }
};

}  // namespace

TEST(SystemdServiceRegistry, RequiresApprovalWhileAnEnableWaitsOnItsAuthorisation) {
    auto runner = std::make_shared<AuthorisingRunner>();
    SystemdServiceRegistry registry(runner, "ferrovel-prelogin.socket");
    runner->registry = &registry;
    EXPECT_EQ(registry.status(), BackgroundServiceStatus::notRegistered);
    registry.registerService();
    EXPECT_EQ(runner->seenWhileEnabling, BackgroundServiceStatus::requiresApproval);
    EXPECT_EQ(registry.status(), BackgroundServiceStatus::enabled);
}
